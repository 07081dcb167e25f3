// Resource and control ids of Quorvel, shared by the resource script and the program.
#pragma once

#define IDD_MAIN_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_CONVERT 1000
#define IDC_INPUT_PATH 1001
#define IDC_SELECT_FILE 1002
