// GetSystemMetrics: the machine has no display, so every display metric is 0;
// SM_SHUTTINGDOWN is 0 (a shutdown ends the processes without notice here).
#pragma once

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CMONITORS = 80;
constexpr int SM_REMOTESESSION = 0x1000;
constexpr int SM_SHUTTINGDOWN = 0x2000;

// The metric `index`; 0 for every metric, as Windows answers an unknown one.
int GetSystemMetrics(int index);
