#!/bin/sh
# The Path header of every article file under a news spool, one a line,
# ready for wendrel: only the header (up to the first empty line) is
# looked at, the name is matched in any case, a folded header is joined
# again, and CRLF line ends are taken as LF. The README's one-liner.
#
#   examples/pathsfromspool.sh /var/spool/news/articles | wendrel -host news.example.edu -readdump wendrel.dump
find "${1:?usage: pathsfromspool.sh SPOOLDIR}" -type f -exec awk 'FNR==1{if(p!="")print p;p="";h=1} {sub(/\r$/,"")} !h{nextfile} p!=""&&/^[ \t]/{sub(/^[ \t]+/,"");p=p $0;next} p!=""{print p;p=""} /^$/{h=0;nextfile} tolower($0)~/^path:/{p=$0;sub(/^[^:]*:[ \t]*/,"",p)} END{if(p!="")print p}' {} +
