#include "agent/applog/applog.h"
