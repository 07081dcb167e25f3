// The process entry of a framework application on the Qt backend.
#include "dialog_framework/Framework.h"

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
