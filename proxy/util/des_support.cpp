#include "util/des.h"
