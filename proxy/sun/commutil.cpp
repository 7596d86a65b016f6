#include "sun/commutil.h"
