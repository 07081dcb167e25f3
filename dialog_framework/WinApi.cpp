/*
 * Forwards each metric query to the current backend; empty on Windows.
 */
#include "dialog_framework/WinApi.h"

#include "dialog_framework/Backend.h"

#ifndef _WIN32

int GetSystemMetrics(int index) { return quorvel::dialog_framework::CurrentBackend().SystemMetric(index); }

#endif  // _WIN32
