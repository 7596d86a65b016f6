#include "sun/tcpcomm.h"
