# Sourced by the benchmarks that run Debian's nzbget beside quivern-get as a peer (only its
# packaged binary is run, with the configuration written here).

# nzbget runs as a console-mode server with this configuration; the NZB is handed to it through
# its control port. What is set, and why:
#   Server1.Connections  the same number of connections as the other clients
#   Server1.Encryption   TLS in the tls mode; CertCheck=no as our client's --accept-untrusted-cert
#   Server1.JoinGroup=no ARTICLE by message-id only, no GROUP command, as ours
#   ArticleCache=200     200 MB article cache with DirectWrite=yes: decoded articles are gathered
#                        in memory and written into the preallocated output file, no temp files
#   WriteBuffer=1024     1 MB write buffer per connection, its recommended fast setting
#   CrcCheck=yes         it checks each article's yEnc CRC, as ours does
#   ParCheck=manual, ParRepair=no (ParCheck=always, ParRepair=yes, ParQuick=yes to verify), ParRename=no, RarRename=no, DirectRename=no, Unpack=no,
#   DirectUnpack=no, HealthCheck=none
#                        no post-processing of any kind, as quivern-get --no-postproc
#   InterDir empty, AppendCategoryDir=no   files go straight to DestDir/<nzb name>
#   DupeCheck=no, ContinuePartial=no, FlushQueue=no, NzbDirInterval=0, DiskSpace=0, KeepHistory=1
#                        no queue state flushed to disk and no directory scans while downloading
#   WriteLog=none, DetailTarget/DebugTarget=none, OutputMode=loggable, InfoTarget=screen
#                        quiet: no log file; the info lines on stdout tell when the download ends
write_nzbget_conf() {  # dir server_port control_port connections tls(yes|no) parcheck(manual|always)
  local parrepair=no; [ "$6" = always ] && parrepair=yes
  cat > "$1/nzbget.conf" <<EOF
MainDir=$1
DestDir=$1/dst
InterDir=
NzbDir=$1/nzb
QueueDir=$1/queue
TempDir=$1/tmp
ScriptDir=
LockFile=$1/nzbget.lock
LogFile=$1/nzbget.log
Server1.Active=yes
Server1.Name=local
Server1.Level=0
Server1.Host=127.0.0.1
Server1.Port=$2
Server1.Username=
Server1.Password=
Server1.JoinGroup=no
Server1.Encryption=$5
Server1.Connections=$4
ControlIP=127.0.0.1
ControlPort=$3
ControlUsername=nzbget
ControlPassword=bench
CertCheck=no
UpdateCheck=none
AppendCategoryDir=no
DupeCheck=no
FlushQueue=no
ContinuePartial=no
ArticleCache=200
DirectWrite=yes
WriteBuffer=1024
CrcCheck=yes
ParCheck=$6
ParRepair=$parrepair
ParQuick=yes
ParRename=no
RarRename=no
DirectRename=no
HealthCheck=none
Unpack=no
DirectUnpack=no
WriteLog=none
OutputMode=loggable
DetailTarget=none
DebugTarget=none
InfoTarget=screen
KeepHistory=1
NzbDirInterval=0
DiskSpace=0
EOF
}

# A free TCP port below the kernel's range for outgoing connections, so that no connection the
# benchmark opens can take it before nzbget binds it.
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
  for _ in $(seq 100); do
    p=$(( 10000 + RANDOM % (low - 10000) ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port found" >&2; return 1
}
