; Mail server control file (sample)
HOSTNAME mail.example.org
MAIL_AUTH C:\MAVO\AUTH.TXT
SMTP PORT=25 POP_READ=7 &
  POP_UNREAD=30
