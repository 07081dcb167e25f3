/*
 * Answers a Windows-style file-open request where the system has no such call. The record is
 * checked and decoded into a FileOpenRequest, a dialog (the replacement if one is set, else the
 * backend's) returns a path, and that path is written back into the caller's buffer with its
 * offsets. The last error and the last folder are plain globals shared by successive calls, with
 * no locking. TranslatePatterns is a separate helper; the request carries its patterns
 * untranslated.
 */
#include "dialog_framework/FileOpen.h"

#include "dialog_framework/Backend.h"

#include <cstring>

#ifndef _WIN32

using quorvel::dialog_framework::CurrentBackend;
using quorvel::dialog_framework::FileOpenDialog;
using quorvel::dialog_framework::FileOpenRequest;
using quorvel::dialog_framework::ParseFilter;

namespace {

// Not owned: whoever sets it must keep it alive until it is replaced or reset to null.
FileOpenDialog* g_replacement = nullptr;
DWORD g_lastError = 0;
// The folder of the file chosen last while the program runs; kept in memory only.
std::string g_lastFolder;

}  // namespace

void quorvel::dialog_framework::SetFileOpenDialog(FileOpenDialog* dialog) { g_replacement = dialog; }

DWORD CommDlgExtendedError() { return g_lastError; }

BOOL GetOpenFileNameA(OPENFILENAMEA* request) {
    // Cleared first, so that a cancelled dialog, which returns FALSE without setting an error,
    // reads as 0.
    g_lastError = 0;
    if (!request || request->lStructSize != sizeof(OPENFILENAMEA)) {
        g_lastError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    if (!request->lpstrFile || request->nMaxFile == 0) {
        g_lastError = CDERR_INITIALIZATION;
        return FALSE;
    }

    FileOpenRequest decoded;
    decoded.owner = request->hwndOwner;
    decoded.filters = ParseFilter(request->lpstrFilter);
    // The record counts from 1 and the request from 0, so index 2 selects filter 1. Index 0 or one
    // past the list leaves the default, the first filter.
    if (request->nFilterIndex >= 1 && request->nFilterIndex <= decoded.filters.size())
        decoded.selectedFilter = static_cast<int>(request->nFilterIndex) - 1;
    // Bounded by nMaxFile, as the caller's buffer need not hold a terminator.
    decoded.initialName.assign(request->lpstrFile, strnlen(request->lpstrFile, request->nMaxFile));
    if (request->lpstrInitialDir) decoded.initialDirectory = request->lpstrInitialDir;
    // A record that names no folder opens where the last file was chosen, as Windows' does.
    if (decoded.initialDirectory.empty() && decoded.initialName.find('/') == std::string::npos)
        decoded.initialDirectory = g_lastFolder;
    if (request->lpstrTitle) decoded.title = request->lpstrTitle;
    decoded.pathMustExist = (request->Flags & OFN_PATHMUSTEXIST) != 0;
    decoded.fileMustExist = (request->Flags & OFN_FILEMUSTEXIST) != 0;

    const std::optional<std::string> chosen = g_replacement ? g_replacement->Show(decoded, *request)
                                                            : CurrentBackend().ShowFileOpenDialog(decoded, *request);
    if (!chosen) return FALSE;
    // A zero byte inside the path would cut it short for a caller that reads lpstrFile as a C
    // string.
    if (chosen->empty() || chosen->find('\0') != std::string::npos) {
        g_lastError = FNERR_INVALIDFILENAME;
        return FALSE;
    }
    // The path and its terminator must fit; a longer one is a failed dialog, the buffer left
    // holding only the size needed in its first two bytes, as Windows does.
    if (chosen->size() + 1 > request->nMaxFile) {
        g_lastError = FNERR_BUFFERTOOSMALL;
        if (request->nMaxFile >= 2) {
            // Low byte first: a needed size of 300 (0x012C) is stored as 0x2C, 0x01. Only the low
            // 16 bits fit.
            const std::size_t needed = chosen->size() + 1;
            request->lpstrFile[0] = static_cast<char>(needed & 0xFF);
            request->lpstrFile[1] = static_cast<char>((needed >> 8) & 0xFF);
        }
        return FALSE;
    }
    std::memcpy(request->lpstrFile, chosen->c_str(), chosen->size() + 1);
    const std::size_t slash = chosen->find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = chosen->find_last_of('.');
    // A file directly under the root keeps "/" as its folder; cutting at position 0 would leave an
    // empty name, which means no folder here.
    if (slash != std::string::npos) g_lastFolder = chosen->substr(0, slash == 0 ? 1 : slash);
    request->nFileOffset = static_cast<WORD>(nameStart);
    // For "/tmp/a.exr" the name starts at 5 and the extension at 7. A dot before the name belongs
    // to a folder, so "/a.b/c" gives 0.
    request->nFileExtension = static_cast<WORD>(dot != std::string::npos && dot >= nameStart ? dot + 1 : 0);
    return TRUE;
}

namespace quorvel::dialog_framework {

std::vector<FileOpenFilter> ParseFilter(LPCSTR filter) {
    std::vector<FileOpenFilter> filters;
    if (!filter) return filters;
    // Each step skips a string and its terminator, so "Images\0*.png\0\0" gives one pair and then
    // stops at the empty string.
    while (*filter) {
        FileOpenFilter entry;
        entry.description = filter;
        filter += entry.description.size() + 1;
        if (!*filter) break;
        entry.pattern = filter;
        filter += entry.pattern.size() + 1;
        filters.push_back(std::move(entry));
    }
    return filters;
}

std::vector<std::string> TranslatePatterns(const std::string& windowsPatterns) {
    std::vector<std::string> patterns;
    std::size_t start = 0;
    // Start may equal the size, which handles the empty piece after a trailing ';'; that piece is
    // dropped below. After the last piece start is size + 1 and the loop ends.
    while (start <= windowsPatterns.size()) {
        std::size_t end = windowsPatterns.find(';', start);
        if (end == std::string::npos) end = windowsPatterns.size();
        std::string pattern = windowsPatterns.substr(start, end - start);
        while (!pattern.empty() && pattern.front() == ' ') pattern.erase(pattern.begin());
        while (!pattern.empty() && pattern.back() == ' ') pattern.pop_back();
        if (pattern == "*.*") pattern = "*";
        if (!pattern.empty()) patterns.push_back(pattern);
        start = end + 1;
    }
    return patterns;
}

}  // namespace quorvel::dialog_framework

#endif  // _WIN32
