#!/bin/bash
# The test guest's first program. It brings up what udev and the service
# manager would (/dev, the virtio serial port driver, the /dev/virtio-ports
# links), then serves the host's test over the control port: each request is a
# bash script that runs in this shell, so the agent it starts is this shell's
# child and later scripts can wait for it.
#
# Control port framing, both ways a decimal length line and then that many bytes:
#   host -> guest  "LEN\n" SCRIPT
#   guest -> host  "STATUS LEN\n" OUTPUT   (standard output and error of the script)

export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root
export LANG=C LC_ALL=C

control_name=orvane-test.control

mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
read -r started _ </proc/uptime
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# The port driver's records (host_connected, bytes_discarded) are only there.
mount -t debugfs debugfs /sys/kernel/debug

halt() {
  echo "guest-init: $*"
  poweroff -f
}

while read -r module; do
  insmod "/lib/modules/$module.ko" || halt "insmod $module failed"
  echo "$module" >>/run/modules.loaded
done </lib/modules/load

# The port names arrive from the host shortly after the ports themselves.
link_ports() {
  local port name
  mkdir -p /dev/virtio-ports
  for port in /sys/class/virtio-ports/*; do
    [[ -e $port/name ]] || continue
    name=$(cat "$port/name")
    [[ -n $name ]] || return 1
    ln -sfn "../${port##*/}" "/dev/virtio-ports/$name"
  done
  [[ -e /dev/virtio-ports/$control_name ]]
}
for _ in $(seq 100); do
  link_ports && break
  sleep 0.1
done
link_ports || halt "no control port: $(ls /sys/class/virtio-ports)"

# Centiseconds since boot.
uptime_cs() {
  local up _
  read -r up _ </proc/uptime
  up=${up/./}
  echo $((10#$up))
}

# Case helpers, for the host's scripts.

pristine=/usr/share/guest-pristine
agent=
probe=

# Whether process PID has ended (a zombie counts as ended).
ended() {
  [[ ! -d /proc/$1 ]] || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null
}

# Waits up to SECONDS for the background process PID to end and reaps it;
# status 1, with a line saying so, when it is still running.
waitpid_for() {
  local limit=$(($(uptime_cs) + $2 * 100))
  until ended "$1"; do
    if (($(uptime_cs) >= limit)); then
      echo "process $1 still running after $2 s"
      return 1
    fi
    sleep 0.05
  done
  wait "$1" 2>/dev/null
  return 0
}

# Puts the agent's world back as the image has it: no agent, the original
# properties and hosts files, and no interface files, apply record, log, calls
# or outputs.
fresh() {
  local pid
  for pid in $agent $probe; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  agent= probe=
  rm -f /tmp/probe.out
  rm -rf /etc/sysconfig/network-scripts /etc/resolv.conf /var/log/k /etc/logrotate.d/k.log \
    /var/log/calls /tmp/agent.out /tmp/agent.err /var/lib/tolvi
  mkdir -p /etc/sysconfig/network-scripts
  cp "$pristine/hosts" /etc/hosts
  cp "$pristine/orvane.properties" \
    /usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes/orvane.properties
  rm -f /usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes/orvane.properties.bak
}

# Starts the agent in the background, as the service unit would.
start_agent() {
  /usr/local/bin/tolvi -k >/tmp/agent.out 2>/tmp/agent.err &
  agent=$!
  agent_start=$(uptime_cs)
  echo "started $agent"
}

# Waits up to SECONDS for the agent to end. Prints "exited STATUS after CS"
# (centiseconds since its start) or "running after CS".
agent_wait() {
  local limit=$(($(uptime_cs) + $1 * 100)) status
  until ended "$agent"; do
    if (($(uptime_cs) >= limit)); then
      echo "running after $(($(uptime_cs) - agent_start))"
      return 0
    fi
    sleep 0.05
  done
  local end
  end=$(uptime_cs)
  wait "$agent"
  status=$?
  agent=
  echo "exited $status after $((end - agent_start))"
}

# Ends the agent with SIGNAL (TERM is the service manager's stop) and prints
# "ended STATUS".
end_agent() {
  kill -s "$1" "$agent"
  wait "$agent" 2>/dev/null
  echo "ended $?"
  agent=
}

# The driver's debugfs record of the agent's port, NAME: VALUE lines.
agent_port_record() {
  cat "/sys/kernel/debug/virtio-ports/$(readlink /dev/virtio-ports/orvane-ha-agent.vport | sed 's|.*/||')"
}

# Waits up to SECONDS until the driver says the host side of the agent's
# port is open (1) or closed (0).
host_connected() {
  local limit=$(($(uptime_cs) + $2 * 100))
  until agent_port_record | grep -qx "host_connected: $1"; do
    if (($(uptime_cs) >= limit)); then
      echo "host_connected: never $1 within $2 s"
      agent_port_record
      return 1
    fi
    sleep 0.02
  done
}

# Waits up to SECONDS until FILE holds TEXT; status 1 when it never does.
waitfor() {
  local file=$1 text=$2 limit=$(($(uptime_cs) + $3 * 100))
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    if (($(uptime_cs) >= limit)); then
      echo "waitfor: no \"$text\" in $file after $3 s"
      return 1
    fi
    sleep 0.05
  done
}

echo "guest-init: started at $started s, ready at $(uptime_cs) cs"
exec 3<>"/dev/virtio-ports/$control_name"
# "ready", the uptime in centiseconds now and when this program started.
printf 'ready %d %d\n' "$(uptime_cs)" "$((10#${started/./}))" >&3

while read -r len <&3; do
  script=
  ((len > 0)) && read -r -d '' -N "$len" script <&3
  eval "$script" </dev/null >/tmp/control.out 2>&1 3>&-
  status=$?
  printf '%d %d\n' "$status" "$(stat -c %s /tmp/control.out)" >&3
  cat /tmp/control.out >&3
done
halt "control port closed"
