# shellcheck shell=bash
# Throwaway MariaDB server for the tests and the demo site. Source this file, then:
#
#   testdb_start     install a fresh data folder (unless one is there already), start
#                    mariadbd on 127.0.0.1 and export the DUDAZUR_TEST_DB_* variables
#   testdb_stop      shut the server down and remove what testdb_start made; safe to
#                    call twice, meant for an EXIT trap
#   testdb_halt      shut the server down but keep its data (a "server stopped" fault)
#   testdb_resume    start the halted server again with the same command line
#
# Optional input:
#   TESTDB_DIR       folder to work in (created when missing). Without it a temporary
#                    folder is made and removed again by testdb_stop.
#   TESTDB_PORT      TCP port on 127.0.0.1; without it the first free port from 23306 up
#   TESTDB_PASSWORD  root password; without it the one a kept folder remembers
#                    (root.password), else a random one
#   TESTDB_KEEP=1    testdb_stop keeps the data folder (a demo site that lives on)
#   TESTDB_PDEATHSIG=1  the server (and mariadb-install-db) is killed when the shell that
#                    started it ends (a test's private server, whose shell dies with
#                    the test)
#
# Exported by testdb_start:
#   DUDAZUR_TEST_DB_HOST=127.0.0.1  DUDAZUR_TEST_DB_PORT  DUDAZUR_TEST_DB_USER=root
#   DUDAZUR_TEST_DB_PASSWORD  DUDAZUR_TEST_DB_SOCKET  DUDAZUR_TEST_DB_DIR
#
# The server only listens on 127.0.0.1 and the unix socket, resolves no names, and reads
# no option file of the machine (--no-defaults), so a system MariaDB is never touched.
# The password travels to the client tools through MYSQL_PWD, never on a command line.
#
# testdb_halt / testdb_resume take the folder as an optional first argument; without it
# they use DUDAZUR_TEST_DB_DIR. The folder holds:
#   data/           the data folder
#   mariadbd.args   the server's command line, one argument a line (used by resume)
#   mariadbd.pid    the server's pid (written by the server itself)
#   mariadbd.sock   the unix socket
#   mariadbd.err    the server's error log; look here when a start fails
#   root.password   the root password (mode 600), so a kept folder can start again
#   created         marker: testdb_start made the folder and testdb_stop may remove it
#   private/        private servers of fault tests (tests/support/TestDb); testdb_stop
#                   stops any that a killed test program left behind

_testdb_alive() {
    local pid=$1 state
    [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
    # An exited server that nobody reaped yet is a zombie: it counts as gone.
    state=$(sed -e 's/^.*) \(.\).*$/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
    [ "$state" != "Z" ]
}

_testdb_pid() {
    local dir=$1
    [ -f "$dir/mariadbd.pid" ] && cat "$dir/mariadbd.pid" 2>/dev/null
}

# The password of the server in `dir`: the exported one, else the one it remembers.
_testdb_password() {
    if [ -n "${DUDAZUR_TEST_DB_PASSWORD:-}" ]; then
        printf '%s' "$DUDAZUR_TEST_DB_PASSWORD"
    elif [ -n "${TESTDB_PASSWORD:-}" ]; then
        printf '%s' "$TESTDB_PASSWORD"
    elif [ -f "$1/root.password" ]; then
        cat "$1/root.password"
    fi
}

_testdb_port_free() {
    # Any socket on the port counts: one in TIME-WAIT still blocks the bind.
    ! ss -Hatn "sport = :$1" 2>/dev/null | grep -q .
}

_testdb_ping() {
    local dir=$1 password=$2
    MYSQL_PWD=$password mariadb-admin --no-defaults --socket="$dir/mariadbd.sock" \
        --user=root --connect-timeout=2 ping >/dev/null 2>&1
}

# Starts the server from mariadbd.args and waits until it answers with `password`.
_testdb_launch() {
    local dir=$1 password=$2 args=() line pid i die=()
    while IFS= read -r line; do args+=("$line"); done <"$dir/mariadbd.args"
    rm -f "$dir/mariadbd.pid"
    [ "${TESTDB_PDEATHSIG:-0}" != 1 ] || die=(setpriv --pdeathsig KILL)
    "${die[@]}" "${args[@]}" </dev/null >>"$dir/mariadbd.err" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/mariadbd.launched"
    for ((i = 0; i < 300; i++)); do
        if ! _testdb_alive "$pid"; then
            echo "testdb: mariadbd ended while starting; see $dir/mariadbd.err" >&2
            tail -n 20 "$dir/mariadbd.err" >&2
            return 1
        fi
        # Before the password is set the server answers root without one.
        if _testdb_ping "$dir" "$password" || _testdb_ping "$dir" ""; then
            return 0
        fi
        sleep 0.1
    done
    echo "testdb: mariadbd did not answer within 30 s; see $dir/mariadbd.err" >&2
    kill -KILL "$pid" 2>/dev/null
    return 1
}

# Stops the server of `dir` and waits until the process is gone.
_testdb_shutdown() {
    local dir=$1 password=$2 pid i
    pid=$(_testdb_pid "$dir")
    [ -n "$pid" ] || pid=$(cat "$dir/mariadbd.launched" 2>/dev/null)
    _testdb_alive "$pid" || return 0
    MYSQL_PWD=$password mariadb-admin --no-defaults --socket="$dir/mariadbd.sock" \
        --user=root --connect-timeout=2 --shutdown-timeout=20 shutdown >/dev/null 2>&1 ||
        kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 200; i++)); do
        _testdb_alive "$pid" || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
        _testdb_alive "$pid" || return 0
        sleep 0.1
    done
    echo "testdb: mariadbd $pid would not stop" >&2
    return 1
}

testdb_start() {
    local dir port password fresh=0 p die=()
    if [ -n "${TESTDB_DIR:-}" ]; then
        if [ ! -d "$TESTDB_DIR" ]; then
            mkdir -p "$TESTDB_DIR" || return 1
            : >"$TESTDB_DIR/created"
        fi
        dir=$(cd "$TESTDB_DIR" && pwd)
    else
        dir=$(mktemp -d "${TMPDIR:-/tmp}/dudazur-testdb.XXXXXX") || return 1
        : >"$dir/created"
    fi

    if _testdb_alive "$(_testdb_pid "$dir")"; then
        echo "testdb: a server already runs in $dir" >&2
        return 1
    fi

    port=${TESTDB_PORT:-}
    if [ -z "$port" ]; then
        for ((p = 23306; p < 23406; p++)); do
            if _testdb_port_free "$p"; then port=$p; break; fi
        done
        if [ -z "$port" ]; then
            echo "testdb: no free port in 23306-23405" >&2
            return 1
        fi
    elif ! _testdb_port_free "$port"; then
        echo "testdb: port $port is in use" >&2
        return 1
    fi

    password=${TESTDB_PASSWORD:-}
    if [ -z "$password" ] && [ -f "$dir/root.password" ]; then
        password=$(cat "$dir/root.password")
    fi
    if [ -z "$password" ]; then
        password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    fi

    # Small buffers and logs and no waiting for the disk: the start is the slow part of
    # a test run, and nothing here has to outlive a crash of the machine.
    local server_opts=(
        --innodb-buffer-pool-size=16M
        --innodb-log-file-size=4M
        --innodb-flush-log-at-trx-commit=0
        --innodb-doublewrite=0
        --skip-name-resolve
    )
    if [ ! -d "$dir/data/mysql" ]; then
        fresh=1
        [ "${TESTDB_PDEATHSIG:-0}" != 1 ] || die=(setpriv --pdeathsig KILL)
        if ! "${die[@]}" mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
            --datadir="$dir/data" --user=root --skip-test-db "${server_opts[@]}" \
            >"$dir/install.log" 2>&1; then
            echo "testdb: mariadb-install-db failed; see $dir/install.log" >&2
            tail -n 20 "$dir/install.log" >&2
            return 1
        fi
    fi

    printf '%s\n' mariadbd --no-defaults \
        "--datadir=$dir/data" \
        "--socket=$dir/mariadbd.sock" \
        "--pid-file=$dir/mariadbd.pid" \
        "--log-error=$dir/mariadbd.err" \
        "--port=$port" \
        --bind-address=127.0.0.1 \
        --skip-networking=0 \
        --user=root \
        --character-set-server=utf8mb4 \
        --collation-server=utf8mb4_general_ci \
        "${server_opts[@]}" >"$dir/mariadbd.args"

    if ! _testdb_launch "$dir" "$password"; then
        return 1
    fi

    if [ "$fresh" = 1 ] || ! _testdb_ping "$dir" "$password"; then
        # Fresh folders have password-less root accounts: give all of them the password
        # and drop the one named after this machine (it would need a name lookup).
        if ! mariadb --no-defaults --socket="$dir/mariadbd.sock" --user=root --batch \
            >>"$dir/install.log" 2>&1 <<SQL; then
ALTER USER 'root'@'localhost' IDENTIFIED BY '${password//\'/\'\'}';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '${password//\'/\'\'}';
ALTER USER 'root'@'::1' IDENTIFIED BY '${password//\'/\'\'}';
DELETE FROM mysql.global_priv WHERE User = 'root'
    AND Host NOT IN ('localhost', '127.0.0.1', '::1');
FLUSH PRIVILEGES;
SQL
            echo "testdb: setting the root password failed; see $dir/install.log" >&2
            _testdb_shutdown "$dir" ""
            return 1
        fi
    fi
    # A kept folder starts again later from another shell: it must know its password.
    (umask 077 && printf '%s' "$password" >"$dir/root.password")

    export DUDAZUR_TEST_DB_HOST=127.0.0.1
    export DUDAZUR_TEST_DB_PORT=$port
    export DUDAZUR_TEST_DB_USER=root
    export DUDAZUR_TEST_DB_PASSWORD=$password
    export DUDAZUR_TEST_DB_SOCKET=$dir/mariadbd.sock
    export DUDAZUR_TEST_DB_DIR=$dir
}

testdb_halt() {
    local dir=${1:-${DUDAZUR_TEST_DB_DIR:-}}
    [ -n "$dir" ] && [ -d "$dir" ] || return 0
    _testdb_shutdown "$dir" "$(_testdb_password "$dir")"
}

testdb_resume() {
    local dir=${1:-${DUDAZUR_TEST_DB_DIR:-}}
    if [ -z "$dir" ] || [ ! -f "$dir/mariadbd.args" ]; then
        echo "testdb: no halted server to resume" >&2
        return 1
    fi
    if _testdb_alive "$(_testdb_pid "$dir")"; then
        return 0
    fi
    _testdb_launch "$dir" "$(_testdb_password "$dir")"
}

testdb_stop() {
    local dir=${DUDAZUR_TEST_DB_DIR:-} sub
    [ -n "$dir" ] && [ -d "$dir" ] || return 0
    # Private servers of fault tests live under private/; a test program that was killed
    # may have left one running.
    for sub in "$dir"/private/*/; do
        [ -f "$sub/mariadbd.args" ] || continue
        _testdb_shutdown "${sub%/}" "$(cat "$sub/root.password" 2>/dev/null)"
    done
    _testdb_shutdown "$dir" "$(_testdb_password "$dir")" || return 1
    if [ "${TESTDB_KEEP:-0}" != 1 ]; then
        if [ -f "$dir/created" ]; then
            # A second try: a leftover private server may still have been writing.
            rm -rf "$dir" 2>/dev/null || { sleep 1; rm -rf "$dir"; }
        else
            # A folder the caller gave us: take out only what we put in.
            rm -rf "$dir/data"
            rm -f "$dir/mariadbd.args" "$dir/mariadbd.pid" "$dir/mariadbd.sock" \
                "$dir/mariadbd.err" "$dir/mariadbd.launched" "$dir/install.log" \
                "$dir/root.password"
        fi
    fi
    unset DUDAZUR_TEST_DB_HOST DUDAZUR_TEST_DB_PORT DUDAZUR_TEST_DB_USER \
        DUDAZUR_TEST_DB_PASSWORD DUDAZUR_TEST_DB_SOCKET DUDAZUR_TEST_DB_DIR
}
