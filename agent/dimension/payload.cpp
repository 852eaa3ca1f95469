#include "agent/dimension/payload.h"
