#include "agent/dimension/presets.h"

#include "agent/dimension/measure.h"
