// The main dialog: the input path, "Select File..." and "Convert NOW".
#pragma once

#include "dialog_framework/Framework.h"

class CQuorvelDlg : public CDialogEx {
public:
    explicit CQuorvelDlg(CWnd* pParent = nullptr);

    BOOL OnInitDialog() override;

protected:
    HICON m_hIcon;
    // The file the next conversion reads, in the file system's narrow bytes; empty until one is
    // chosen. Only OnSelectFile sets it and only OnConvert reads it.
    CStringA m_inputPath;

    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnConvert();
    void OnSelectFile();

    DECLARE_MESSAGE_MAP()
};
