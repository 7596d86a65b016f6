#include "sm/smsec.h"
