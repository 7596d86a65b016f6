#include "sm/smutil.h"
