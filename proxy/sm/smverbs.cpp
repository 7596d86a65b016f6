#include "sm/smverbs.h"
