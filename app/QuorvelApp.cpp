#include "app/QuorvelApp.h"

#include "app/QuorvelDlg.h"

BEGIN_MESSAGE_MAP(CQuorvelApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CQuorvelApp::CQuorvelApp() = default;

// The one application object.
CQuorvelApp theApp;

BOOL CQuorvelApp::InitInstance() {
    CWinApp::InitInstance();

    // For the framework's shell-aware controls; kept until the dialog has closed.
    CShellManager* shellManager = new CShellManager;

    // The plain Windows look for whatever the framework draws itself.
    CMFCVisualManager::SetDefaultManager(RUNTIME_CLASS(CMFCVisualManagerWindows));

    // Where the framework would keep settings; Quorvel keeps none.
    SetRegistryKey("Vom lokalen Anwendungs-Assistenten generierte Anwendungen");

    CQuorvelDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();  // closed with OK or Cancel alike
    m_pMainWnd = nullptr;

    delete shellManager;

    // The dialog has closed: end the process instead of running a message loop.
    return FALSE;
}
