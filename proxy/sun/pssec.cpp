#include "sun/pssec.h"
