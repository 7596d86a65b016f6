#include "sun/psopts.h"
