#!/bin/bash
# The baseline of the boot benchmark: the agent's boot with the worked example
# (examples/boot-setup.json) as a plain bash script. It runs the same outside
# commands on the same files and leaves the same files behind, but knows the
# message's values in advance instead of decoding the reply.
set -u
log=/var/log/k/k.log
port=/dev/virtio-ports/orvane-ha-agent.vport
scripts=/etc/sysconfig/network-scripts
props=/usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes/orvane.properties

note() {
    printf 'time="%(%Y-%m-%dT%H:%M:%S%z)T" level=info msg="%s" \n' -1 "$1" >>"$log"
}

mkdir -p /var/log/k
printf '%s {\n    su root root\n    rotate 500\n    daily\n    size=250M\n    dateext\n    compress\n\tdelaycompress\n    missingok\n    notifempty\n    copytruncate\n}\n' \
    "$log" >/etc/logrotate.d/k.log
note "App Version: 2.2.4.0"

hostnamectl set-hostname orvanemgmt --static --transient
/bin/grep -q -F 'orvanemgmt' /etc/hosts ||
    { [ -n "$(tail -c 1 /etc/hosts)" ] && echo; echo '127.0.0.1 orvanemgmt'; } >>/etc/hosts
/sbin/sysctl -w vm.dirty_ratio=10 >/dev/null
/sbin/sysctl -w vm.dirty_background_ratio=5 >/dev/null

note "Boot Setup Start..."
exec 3<>"$port"
printf request >&3
note "Write:request"
# bash's read would switch the port (a terminal) to blocking character mode.
reply=$(/usr/bin/head -c 20480 <&3)
exec 3>&-
note "Read:$reply"

note "SetNetwork"
fixed=$'\nTYPE=Ethernet\nBOOTPROTO=static\nPEERDNS=yes\nPEERROUTES=yes\nDEFROUTE=yes\nIPV4_FAILURE_FATAL=no\nIPV6INIT=yes\nIPV6_AUTOCONF=yes\nIPV6_DEFROUTE=yes\nIPV6_PEERDNS=yes\nIPV6_PEERROUTES=yes\nIPV6_FAILURE_FATAL=no\nONBOOT=yes\nMTU=1500\n'
for f in "$scripts"/ifcfg-*; do
    [[ -e $f && ${f##*/} != ifcfg-lo ]] && rm -f "$f"
done
printf '%sNAME=eth0\nDEVICE=eth0\nHWADDR=52:54:00:12:34:56\nIPADDR=192.0.2.10\nNETMASK=255.255.255.0\nGATEWAY=192.0.2.1' \
    "$fixed" >"$scripts/ifcfg-eth0"
printf '%sNAME=eth1\nDEVICE=eth1\nHWADDR=52:54:00:65:43:21\nIPADDR=198.51.100.20\nNETMASK=255.255.255.0' \
    "$fixed" >"$scripts/ifcfg-eth1"
printf 'nameserver 192.0.2.53\n' >/etc/resolv.conf
note "restart network"
systemctl restart network

/bin/cp -f "$props" "$props.bak" &&
    /bin/sed -i 's|^management\.server\.ip.*|management.server.ip = 192.0.2.10|' "$props.bak" &&
    /bin/sed -i 's|^consoleProxyOverriddenIp.*|consoleProxyOverriddenIp = 203.0.113.7|' "$props.bak" &&
    /bin/mv -f "$props.bak" "$props"
/bin/sync
/bin/cp -f "$props" "$props.bak" &&
    /bin/sed -i '/^chrony\.serverIp\./d' "$props.bak" &&
    { [ -z "$(/bin/tail -c 1 "$props.bak")" ] || echo >>"$props.bak"; } &&
    echo 'chrony.serverIp.0 = 192.0.2.123' >>"$props.bak" &&
    echo 'chrony.serverIp.1 = 198.51.100.123' >>"$props.bak" &&
    /bin/mv -f "$props.bak" "$props"
/bin/sync

note "UpdateHosts"
/bin/grep -q '^192\.0\.2\.10[[:space:]]' /etc/hosts || echo '192.0.2.10 orvanemgmt' >>/etc/hosts
note "Boot Setup Finished"

systemctl start rabbitmq-server.service
sleep 5
systemctl start orvane.service
