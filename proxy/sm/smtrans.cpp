#include "sm/smtrans.h"
