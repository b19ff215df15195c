// The device's serial number and password from pass.ini in the card root.
#pragma once
#include <cstdio>
#include <string>

class CBriskDlg;

// The two values from an open pass.ini stream; a value whose line lacks its prefix is left as
// it was. Kept apart from the dialog so the parsing can be fed bytes directly.
void ReadCredentials(FILE* file, std::wstring* serial, std::wstring* password);

// Fills m_strSerial and m_strPassword from pass.ini and refreshes the controls when the file
// opens; a missing file or a line without its prefix leaves the member as it was.
void ReadCredentialsFile(CBriskDlg& dialog);
