// The device's serial number and password from pass.ini in the card root.
#pragma once

class CBriskDlg;

// Fills m_strSerial and m_strPassword from pass.ini and refreshes the controls when the file
// opens; a missing file or a line without its prefix leaves the member as it was.
void ReadCredentialsFile(CBriskDlg& dialog);
