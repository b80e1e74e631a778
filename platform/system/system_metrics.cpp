#include "platform/system/system_metrics.h"

int GetSystemMetrics(int) { return 0; }
