#include "common/query.h"
