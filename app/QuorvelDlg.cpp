#include "app/QuorvelDlg.h"

#include "conversion/ConversionRun.h"
#include "os/DebugOutput.h"
#include "os/PrintableText.h"
#include "dialog_framework/FileOpen.h"
#include "res/Resource.h"

#include <cstring>

CQuorvelDlg::CQuorvelDlg(CWnd* pParent) : CDialogEx(IDD_MAIN_DIALOG, pParent) {
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

BEGIN_MESSAGE_MAP(CQuorvelDlg, CDialogEx)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_CONVERT, &CQuorvelDlg::OnConvert)
    ON_BN_CLICKED(IDC_SELECT_FILE, &CQuorvelDlg::OnSelectFile)
END_MESSAGE_MAP()

BOOL CQuorvelDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    SetIcon(m_hIcon, TRUE);   // large icon
    SetIcon(m_hIcon, FALSE);  // small icon

    return TRUE;  // the focus goes to the first tab stop, "Convert NOW"
}

// Minimised, the dialog draws its icon in the middle of the client area; otherwise it paints
// as any dialog.
void CQuorvelDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);

        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

        const int cxIcon = GetSystemMetrics(SM_CXICON);
        const int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        const int x = (rect.Width() - cxIcon + 1) / 2;
        const int y = (rect.Height() - cyIcon + 1) / 2;

        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialogEx::OnPaint();
    }
}

// The cursor shown while the minimised window is dragged.
HCURSOR CQuorvelDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CQuorvelDlg::OnSelectFile() {
    char fileName[260] = "";

    OPENFILENAMEA request;
    std::memset(&request, 0, sizeof request);
    request.lStructSize = sizeof request;
    request.hwndOwner = m_hWnd;
    request.lpstrFilter = "EXR Files\0*.exr\0All Files\0*.*\0";
    request.nFilterIndex = 1;
    request.lpstrFile = fileName;
    request.nMaxFile = sizeof fileName;
    request.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;

    // Cancel, or a path that does not fit, forgets the previous choice.
    if (GetOpenFileNameA(&request))
        m_inputPath = fileName;
    else
        m_inputPath.clear();

    // The path as chosen is what is converted; what the box shows of it is made safe to show.
    SetDlgItemText(IDC_INPUT_PATH, quorvel::EscapeControlBytes(m_inputPath).c_str());
}

void CQuorvelDlg::OnConvert() {
    // Nothing chosen yet, or the last choice cancelled: what the edit box shows is never read.
    if (m_inputPath.empty()) {
        AfxMessageBox("No file is selected. Choose one with \"Select File...\".");
        return;
    }

    quorvel::PlatformDebugOutput debug;
    quorvel::ConversionReport report;
    {
        CWaitCursor wait;  // the run blocks the dialog until it is done
        report = quorvel::RunConversion(m_inputPath, debug);
    }

    // The names and the library's words in a message have their control bytes escaped; its
    // lines stay lines.
    auto tell = [](const std::string& message) {
        AfxMessageBox(quorvel::EscapeControlBytes(message, quorvel::LineBreaks::Kept).c_str());
    };
    switch (report.outcome) {
    case quorvel::ConversionReport::Outcome::OutOfMemory:
        AfxThrowMemoryException();  // the framework says so; the dialog goes on
    case quorvel::ConversionReport::Outcome::InputUnreadable:
        tell("Nothing was converted.\n\n" + quorvel::DescribeFailures(report));
        return;
    case quorvel::ConversionReport::Outcome::Converted: break;
    }
    if (report.Succeeded())
        tell("Finished!" + quorvel::WarningLines(report));
    else
        tell("Finished!\n\nNot written:\n" + quorvel::DescribeFailures(report));
}
