// The file-open request of the common dialog: the request record the caller fills in, and the
// call that shows the platform's file-open dialog for it. On Windows they are the system's own;
// elsewhere the framework decodes the record and the installed backend
// (dialog_framework/Backend.h) shows its dialog.
#pragma once

#include "dialog_framework/WinTypes.h"

#ifdef _WIN32
#include <commdlg.h>
#else

#include <optional>
#include <string>
#include <vector>

constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

// Extended errors after a failed request (CommDlgExtendedError).
constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
constexpr DWORD CDERR_INITIALIZATION = 0x0002;
constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;
constexpr DWORD FNERR_INVALIDFILENAME = 0x3002;

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

// Field for field the record of the Windows API, so its size is the same (152 bytes on 64-bit
// systems) and code that fills it in reads the same on either backend.
struct OPENFILENAMEA {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCSTR lpstrFilter;  // pairs of zero-terminated description and pattern, then an empty string
    LPSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;  // 1-based index of the pair shown first
    LPSTR lpstrFile;     // receives the chosen path, zero-terminated
    DWORD nMaxFile;      // size of lpstrFile in bytes, terminator included
    LPSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCSTR lpstrInitialDir;
    LPCSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;     // set on success: offset of the file name in lpstrFile
    WORD nFileExtension;  // set on success: offset of the extension (after the dot), or 0
    LPCSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};

// Shows the file-open dialog for `request`, modal over its owner. TRUE when the user chose an
// existing file and its full path, with the terminator, fits into lpstrFile; FALSE when the
// user cancelled or the request failed (CommDlgExtendedError() then says why, or 0 for cancel).
// It opens in the folder of a path proposed in lpstrFile, else in lpstrInitialDir, else, as
// Windows' dialog does, in the folder of the file chosen last while the program runs (kept in
// memory only; at start, the platform's default).
BOOL GetOpenFileNameA(OPENFILENAMEA* request);
DWORD CommDlgExtendedError();

namespace quorvel::dialog_framework {

// What the request record asks for, decoded; the platform's dialog shows it.
struct FileOpenFilter {
    std::string description;
    std::string pattern;  // as written in the record, e.g. "*.exr;*.EXR" or "*.*"
};

struct FileOpenRequest {
    HWND owner = nullptr;
    std::vector<FileOpenFilter> filters;
    int selectedFilter = 0;  // 0-based index into filters
    std::string initialName;
    std::string initialDirectory;
    std::string title;
    bool pathMustExist = false;
    bool fileMustExist = false;
};

// A dialog that takes the place of the backend's behind GetOpenFileNameA, e.g. in a test.
// Returns the chosen path in the file system's narrow encoding, or nothing for cancel.
class FileOpenDialog {
public:
    virtual ~FileOpenDialog() = default;
    virtual std::optional<std::string> Show(const FileOpenRequest& request, const OPENFILENAMEA& record) = 0;
};

// Puts `dialog` in the place of the backend's dialog until called again; nullptr restores the
// backend's.
void SetFileOpenDialog(FileOpenDialog* dialog);

// The record's filter string as a list; stops at the empty description or a pattern missing.
std::vector<FileOpenFilter> ParseFilter(LPCSTR filter);

// A Windows pattern list ("*.exr;*.png", "*.*") as shell-style patterns that mean the same on a
// file system with Unix rules, for a matcher that ignores case as Windows does. "*.*" matches
// every name on Windows, with or without a dot, so it becomes "*".
std::vector<std::string> TranslatePatterns(const std::string& windowsPatterns);

}  // namespace quorvel::dialog_framework

#endif  // _WIN32
