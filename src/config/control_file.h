// The mail server's control file MAVO.CTL: where it is, and what it says.
#pragma once

#include <string>

namespace boxmend::config {

// The control file the search found, as the search built the path.
extern std::string ControlFilePath;
// The mail authority file named by the last MAIL_AUTH line (upper case, '\', trimmed,
// drive-stripped in network mode).
extern std::string MailAuthPath;

// Looks in the current directory, in \MAVO and in C:\MAVO, and sets ControlFilePath; false
// (nothing printed) when there is none.
bool LocateControlFile();

// The same; throws base::RunEnd{kNoControlFile} with its message when there is none.
void FindControlFile();

// Reads MAIL_AUTH and the SMTP ages, then checks the mail authority file: ends the run with
// RunEnd::kNoMailAuthLine when it is not named, kMailAuthorityMissing when it is missing.
void ReadControlFile();

}  // namespace boxmend::config
