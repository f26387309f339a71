# shellcheck shell=bash
# Test hosts made of network namespaces on this machine, sourced by the tests that run across
# hosts after check_common.sh, with skip defined. Each host has its own host name (the
# namespace's), its own address on a private test subnet and no default route; veth pairs join
# them to a bridge that lives in a further namespace, the switch, so that the machine's own
# namespace gains no address, link or route.
#
#   make_netns_hosts PREFIX SUBNET COUNT
#
# makes the switch PREFIX-sw and the hosts PREFIX-h1 ... PREFIX-hCOUNT, host i at SUBNET.i (SUBNET
# being the first three numbers, like 10.213.7), and sets hosts and switch. Each host's
# /etc/netns/HOST/hosts names them all; ip netns exec mounts it over the machine's /etc/hosts.
# remove_netns_hosts ends what still runs in them and removes everything make_netns_hosts made;
# a kernel that cannot make them skips the test.

namespaces=()
madeNetnsDir=no

remove_netns_hosts() {
    local ns pid
    # Whatever still runs on a host (a daemon cut off from its job) would keep the namespace.
    for ns in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null
        done
    done
    for ns in "${namespaces[@]}"; do
        ip netns delete "$ns" 2>/dev/null
        rm -rf "/etc/netns/${ns:?}"
    done
    [ "$madeNetnsDir" = no ] || rmdir /etc/netns 2>/dev/null
    namespaces=()
}

# Runs a step of building the network; a kernel that cannot do it skips the test.
netns_step() {
    local output
    output=$("$@" 2>&1) || skip "cannot build the test network: '$*' says: $output"
}

add_namespace() {
    netns_step ip netns add "$1"
    namespaces+=("$1")
}

make_netns_hosts() {
    local prefix=$1 subnet=$2 count=$3 i host hostsFile
    command -v ip >/dev/null || skip "ip (iproute2) is not installed"
    switch=$prefix-sw
    hosts=()
    for ((i = 1; i <= count; i++)); do
        hosts+=("$prefix-h$i")
    done
    # The switch: a bridge with one port per host.
    add_namespace "$switch"
    netns_step ip -n "$switch" link add br0 type bridge
    netns_step ip -n "$switch" link set br0 up
    if [ ! -d /etc/netns ]; then
        mkdir /etc/netns && madeNetnsDir=yes
    fi
    hostsFile="127.0.0.1 localhost"
    for i in "${!hosts[@]}"; do
        hostsFile+=$'\n'"$subnet.$((i + 1)) ${hosts[$i]}"
    done
    # Each host: eth0 with its address, no default route, and its names in its own /etc/hosts.
    for i in "${!hosts[@]}"; do
        host=${hosts[$i]}
        add_namespace "$host"
        # A connection with data in flight to a host that is gone gives up after about 13 s of
        # retransmissions instead of the default 15 minutes; keepalive covers only idle
        # connections, and the daemons may be sending when the link is cut.
        netns_step ip netns exec "$host" sysctl -q -w net.ipv4.tcp_retries2=5
        netns_step ip -n "$switch" link add "port$((i + 1))" type veth peer name eth0 netns "$host"
        netns_step ip -n "$switch" link set "port$((i + 1))" master br0 up
        netns_step ip -n "$host" addr add "$subnet.$((i + 1))/24" dev eth0
        netns_step ip -n "$host" link set eth0 up
        netns_step ip -n "$host" link set lo up
        mkdir -p "/etc/netns/$host" && echo "$hostsFile" >"/etc/netns/$host/hosts" ||
            fail "cannot write /etc/netns/$host/hosts"
    done
}

# Sets the array onHost to the words that run a command on HOST: in its network namespace, under
# its name in a UTS namespace of its own, as in "${onHost[@]}" COMMAND...
#   host_prefix HOST [--keep-sys]
# ip netns exec mounts a /sys of the host's own in place of the machine's, which leaves out the
# cgroup file systems; with --keep-sys the command keeps the machine's /sys instead (for a daemon
# that wants the cgroups), and gets the host's /etc/hosts in a mount namespace of its own.
host_prefix() {
    # shellcheck disable=SC2016 # the inner shell expands these
    if [ "${2:-}" = --keep-sys ]; then
        onHost=(nsenter "--net=/run/netns/$1" unshare --mount --uts sh -c
                'mount --bind "/etc/netns/$1/hosts" /etc/hosts && hostname "$1" && shift &&
                 exec "$@"' sh "$1")
    else
        onHost=(ip netns exec "$1" unshare --uts sh -c 'hostname "$1" && shift && exec "$@"' sh "$1")
    fi
}
