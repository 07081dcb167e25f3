// What each window-system backend (dialog_framework/qt, dialog_framework/win32) provides to the
// shared part of the dialog framework. Not for application code.
#pragma once

#include "dialog_framework/WinTypes.h"

#include <string>

class FileOpenDialog;

namespace backend {

// The platform's own file-open dialog.
FileOpenDialog& PlatformFileOpenDialog();

// The path of the running executable, in the file system's narrow encoding.
std::string ModuleFilePath();

}  // namespace backend
