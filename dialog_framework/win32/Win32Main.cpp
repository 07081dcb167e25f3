// The process entry of a framework application on Windows.
#include "dialog_framework/Framework.h"

#include <cstdlib>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return AfxWinMain(__argc, __argv); }
