// The dialog framework's own messages as Windows shows them: the framework passes them to
// MessageBoxA, which reads its bytes in the ANSI code page. Each box is read back from the window
// itself, in UTF-16, while it is up, and then dismissed.
#include "dialog_framework/Backend.h"
#include "dialog_framework/Framework.h"
#include "dialog_framework/FrameworkAccess.h"
#include "dialog_framework/win32/Win32Backend.h"
#include "tests/support/ForwardingBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace framework = quorvel::dialog_framework;

namespace {

// The system's backend, with a help engine that never finds its file.
class NoHelp final : public quorvel::test::ForwardingBackend<framework::win32::Win32Backend> {
public:
    BOOL ShowHelp(HWND, LPCSTR, UINT, ULONG_PTR) override { return FALSE; }
};

// A handler that runs out of memory.
class COutOfMemory : public CCmdTarget {
public:
    static constexpr UINT kCommand = 100;
    void OnCommand() { AfxThrowMemoryException(); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(COutOfMemory, CCmdTarget)
    ON_COMMAND(COutOfMemory::kCommand, &COutOfMemory::OnCommand)
END_MESSAGE_MAP()

struct BoxRead {
    std::wstring caption;
    std::wstring text;
};

BOOL CALLBACK FindBox(HWND window, LPARAM found) {
    wchar_t kind[16] = L"";
    GetClassNameW(window, kind, 16);
    if (IsWindowVisible(window) && std::wstring(kind) == L"#32770" && GetDlgItem(window, 0xFFFF)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

std::wstring WindowText(HWND window) {
    wchar_t text[512] = L"";
    GetWindowTextW(window, text, 512);
    return text;
}

// Runs `show` on this thread, which shows a message box; reads the box from another thread and
// dismisses it with OK. Nothing read when no box came up within 20 s.
BoxRead ReadBoxOf(const std::function<void()>& show) {
    BoxRead read;
    const DWORD thread = GetCurrentThreadId();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            HWND box = nullptr;
            EnumThreadWindows(thread, FindBox, reinterpret_cast<LPARAM>(&box));
            if (box) {
                read.caption = WindowText(box);
                read.text = WindowText(GetDlgItem(box, 0xFFFF));  // the box's text
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    show();
    done = true;
    reader.join();
    return read;
}

// The ANSI code page can spell the messages' "ü".
bool CodePageHasUUmlaut() {
    BOOL lossy = FALSE;
    char narrow[8];
    return WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u00fc", -1, narrow, sizeof narrow, nullptr, &lossy) >
               0 &&
           !lossy;
}

TEST(FrameworkTexts, ReadRightInTheMessageBoxes) {
    if (!CodePageHasUUmlaut()) GTEST_SKIP() << "code page " << GetACP() << " has no \u00fc";
    NoHelp backend;
    framework::InstallBackend(&backend);
    CWinApp app("Quorvel");
    ASSERT_EQ(AfxGetApp(), &app);

    struct Case {
        const char* what;
        std::function<void()> show;
        const wchar_t* text;
    };
    COutOfMemory target;
    const Case cases[] = {
        {"out of memory", [&] { framework::FrameworkAccess::Command(target, COutOfMemory::kCommand); },
         L"Nicht gen\u00fcgend Speicher."},
        {"no help", [&] { app.WinHelp(0); }, L"Die Hilfe konnte nicht aufgerufen werden."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BoxRead box = ReadBoxOf(c.show);
        EXPECT_EQ(box.caption, L"Quorvel");
        EXPECT_EQ(box.text, c.text);
    }
}

}  // namespace
