// A dialog backend that hands every call to a real one, `Inner`: a test derives from it and
// overrides only the calls it changes (the help engine, the cursor), reaching the real backend
// as `m_inner`. Header only, for the Qt build's tests and the Windows build's alike.
#pragma once

#include "dialog_framework/Backend.h"

#include <optional>
#include <string>

namespace quorvel::test {

template <class Inner>
class ForwardingBackend : public dialog_framework::Backend {
public:
    int RunMessageLoop() override { return m_inner.RunMessageLoop(); }
    HICON LoadIconResource(UINT id) override { return m_inner.LoadIconResource(id); }
    int ShowMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) override {
        return m_inner.ShowMessageBox(owner, text, caption, type);
    }
    HCURSOR LoadStandardCursor(dialog_framework::StandardCursor which) override {
        return m_inner.LoadStandardCursor(which);
    }
    HCURSOR SetCursor(HCURSOR cursor) override { return m_inner.SetCursor(cursor); }
    BOOL ShowHelp(HWND owner, LPCSTR file, UINT command, ULONG_PTR data) override {
        return m_inner.ShowHelp(owner, file, command, data);
    }
    int SystemMetric(int index) override { return m_inner.SystemMetric(index); }
#ifndef _WIN32
    std::optional<std::string> ShowFileOpenDialog(const dialog_framework::FileOpenRequest& request,
                                                  const OPENFILENAMEA& record) override {
        return m_inner.ShowFileOpenDialog(request, record);
    }
#endif
    void SetText(HWND window, LPCSTR text) override { m_inner.SetText(window, text); }
    void SetControlText(HWND dialog, int id, LPCSTR text) override { m_inner.SetControlText(dialog, id, text); }
    LRESULT SendWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        return m_inner.SendWindowMessage(window, message, wParam, lParam);
    }
    BOOL IsMinimized(HWND window) override { return m_inner.IsMinimized(window); }
    RECT ClientRect(HWND window) override { return m_inner.ClientRect(window); }
    void CenterOnWorkArea(HWND window) override { m_inner.CenterOnWorkArea(window); }
    HDC BeginPaint(HWND window) override { return m_inner.BeginPaint(window); }
    void EndPaint(HWND window, HDC context) override { m_inner.EndPaint(window, context); }
    BOOL DrawIcon(HDC context, int x, int y, HICON icon) override { return m_inner.DrawIcon(context, x, y, icon); }
    INT_PTR RunModalDialog(CDialog& dialog, HWND parent) override { return m_inner.RunModalDialog(dialog, parent); }
    void EndModalDialog(CDialog& dialog, int result) override { m_inner.EndModalDialog(dialog, result); }

protected:
    Inner m_inner;
};

}  // namespace quorvel::test
