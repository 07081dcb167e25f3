// The application object: starts the main dialog and ends the process when it closes.
#pragma once

#include "dialog_framework/Framework.h"

class CQuorvelApp : public CWinApp {
public:
    CQuorvelApp();

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CQuorvelApp theApp;
