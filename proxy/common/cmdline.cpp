#include "common/vozarudu.h"
