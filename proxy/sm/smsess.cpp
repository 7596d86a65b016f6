#include "sm/smsess.h"
