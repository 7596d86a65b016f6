#include "util/pxyutils.h"
