// The file-open request of the common dialog: the request record the caller fills in, and the
// call that shows the platform's file-open dialog for it.
#pragma once

#include "dialog_framework/WinTypes.h"

#ifdef _WIN32
#include <commdlg.h>
#else

#include <optional>
#include <string>
#include <vector>

constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_ALLOWMULTISELECT = 0x00000200;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_EXPLORER = 0x00080000;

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
BOOL GetOpenFileNameA(OPENFILENAMEA* request);
DWORD CommDlgExtendedError();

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

// The dialog behind GetOpenFileNameA. The platform provides one; tests may put their own in its
// place. Returns the chosen path in the file system's narrow encoding, or nothing for cancel.
class FileOpenDialog {
public:
    virtual ~FileOpenDialog() = default;
    virtual std::optional<std::string> Show(const FileOpenRequest& request, const OPENFILENAMEA& record) = 0;
};

// Replaces the platform's dialog until called again; nullptr restores it.
void SetFileOpenDialog(FileOpenDialog* dialog);

namespace file_open {

// The record's filter string as a list; stops at the empty description or a pattern missing.
std::vector<FileOpenFilter> ParseFilter(LPCSTR filter);

// A Windows pattern list ("*.exr;*.png", "*.*") as shell-style patterns that mean the same on a
// file system with Unix rules, for a matcher that ignores case as Windows does. "*.*" matches
// every name on Windows, with or without a dot, so it becomes "*".
std::vector<std::string> TranslatePatterns(const std::string& windowsPatterns);

}  // namespace file_open

#endif  // _WIN32
