#include "sun/cfgfile.h"
