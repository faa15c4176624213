"""Configuration from the outside: sources, variable names, flags and the failures that end the
process before anything is started."""
import json
import re

import pytest

from conftest import BASIC_CONFIG

VALID = ("database:\n  sql:\n    dialect: sqlite3\n    path: ./veyra.db\n"
         "internal:\n  baseurl: http://localhost:8080\n")
STAMP = r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d"
VERSION_LINE = re.compile(
    r'^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\tinfo\tversion information\t\{"version": "[^"]+", '
    r'"platform": "[^"]+", "commit": "[^"]+", "built": "[^"]+"\}$')
OPTIONS = [
    ("apiport", "external port for the REST API"),
    ("debug", "activates debug level logging"),
    ("grpcport", "external port for the GRPC service"),
    ("module.agency.port", "The GRPC port for the agency"),
    ("module.appservice.port", "The GRPC port for the app service"),
    ("module.gateway.port", "The GRPC port for the gateway"),
    ("registry.consul.address", "consul address"),
    ("registry.consul.ip", "base ip of the services registered to consul"),
    ("single-tenancy", "data initialisation with or without tenant management"),
    ("version", "prints version information and exits"),
]


def tail(line):
    """A log line without its time stamp."""
    assert re.match(STAMP + "\t", line), line
    return line[20:]


def fatal_error(run):
    assert run.code == 1, run.out
    last = tail(run.lines[-1])
    prefix = 'fatal\terror initialising configuration\t{"error": '
    assert last.startswith(prefix), last
    return last[len(prefix):-1]


@pytest.mark.parametrize("env,error", [
    ({}, '"Configor.Database.Sql.Dialect is required, but blank"'),
    ({"CONFIGOR_DATABASE_SQL_DIALECT": "sqlite3"},
     '"Configor.Internal.BaseUrl is required, but blank"'),
    ({"CONFIGOR_ENV_PREFIX": "X", "X_DATABASE_SQL_DIALECT": "sqlite3"},
     '"X.Internal.BaseUrl is required, but blank"'),
    ({"CONFIGOR_ENV_PREFIX": "X", "X_Database_Sql_Dialect": "sqlite3",
      "CONFIGOR_DATABASE_SQL_DIALECT": "ignored"}, '"X.Internal.BaseUrl is required, but blank"'),
    ({"CONFIGOR_ENV_PREFIX": "-", "Database_Sql_Dialect": "sqlite3"},
     '"Internal.BaseUrl is required, but blank"'),
])
def test_required_keys(veyra, env, error):
    run = veyra(env=env)
    assert fatal_error(run) == error
    assert not any("version information" in l for l in run.lines)


def test_version_prints_one_line_and_creates_nothing(veyra):
    run = veyra("-version", config=VALID)
    assert run.code == 0, run.out
    assert len(run.lines) == 1, run.out
    assert VERSION_LINE.match(run.lines[0]), run.lines[0]
    assert sorted(p.name for p in veyra.dir.iterdir()) == ["config.yml"]

    run = veyra("-debug", "--version", config=VALID)
    assert run.code == 0, run.out
    assert [tail(l) for l in run.lines[:1]] == ["info\tDebug mode is on"]
    assert len(run.lines) == 2 and VERSION_LINE.match(run.lines[1]), run.out


def test_version_after_a_failed_load_ends_with_the_failure(veyra):
    run = veyra("-version", "-apiport=70000", config=VALID)
    assert "not a whole number from 0 to 65535" in fatal_error(run)
    assert not any("version information" in l for l in run.lines)


def test_version_and_help_need_no_configuration(veyra):
    run = veyra("-version")
    assert run.code == 0, run.out
    assert [tail(l) for l in run.lines[:-1]] == ["warn\tFailed to find configuration config.yml"]
    assert VERSION_LINE.match(run.lines[-1]), run.out
    assert sorted(p.name for p in veyra.dir.iterdir()) == []

    run = veyra("--help")
    assert run.code == 1
    assert option_list(run.lines) == ["info\t  %s - %s" % o for o in OPTIONS]
    assert tail(run.lines[-1]) == "fatal\tError during command line parsing"


def test_without_prefix_variables_have_no_prefix(veyra):
    run = veyra("-version", "-gateway.port=4840",
                env={"CONFIGOR_ENV_PREFIX": "-", "DATABASE_SQL_DIALECT": "sqlite3",
                     "INTERNAL_BASEURL": "http://localhost:8080"})
    assert run.code == 0, run.out


def option_list(lines):
    heading = "info\tThe following command line options are available:"
    start = [tail(l) for l in lines].index(heading)
    return [tail(l) for l in lines[start + 1:start + 1 + len(OPTIONS)]]


def test_unknown_parameter_lists_the_options_and_ends(veyra):
    run = veyra("-bogus", config=VALID)
    assert run.code == 1
    lines = [tail(l) for l in run.lines]
    assert lines[0] == "warn\tCommand line parameter bogus unknown"
    assert option_list(run.lines) == ["info\t  %s - %s" % o for o in OPTIONS]
    assert lines[-1] == "fatal\tError during command line parsing"
    assert len(lines) == 1 + 1 + len(OPTIONS) + 1


def test_help_lists_the_options_without_a_warning(veyra):
    run = veyra("--help", config=VALID)
    assert run.code == 1
    assert not any("unknown" in l for l in run.lines), run.out
    assert option_list(run.lines) == ["info\t  %s - %s" % o for o in OPTIONS]
    assert tail(run.lines[-1]) == "fatal\tError during command line parsing"


def test_missing_required_key_wins_over_unknown_parameter(veyra):
    run = veyra("-bogus")
    assert fatal_error(run) == '"Configor.Database.Sql.Dialect is required, but blank"'
    assert not any("unknown" in l for l in run.lines)


@pytest.mark.parametrize("args,env,debug", [
    ((), {"Configor_Internal_Debug": "no"}, False),
    ((), {"Configor_Internal_Debug": "on"}, True),
    (("-debug=0",), {}, False),
    ((), {"CONFIGOR_INTERNAL_DEBUG": "false"}, False),
    ((), {"CONFIGOR_INTERNAL_DEBUG": "F"}, False),
    (("-debug=no",), {}, False),
    (("-debug=false",), {}, False),
    (("--debug",), {}, True),
    (("-debug=",), {}, True),
    (("-debug=no",), {"CONFIGOR_INTERNAL_DEBUG": "yes"}, False),
])
def test_yes_no_rules(veyra, args, env, debug):
    run = veyra("-version", *args, env=env, config=VALID)
    assert run.code == 0, run.out
    assert any(l.endswith("\tinfo\tDebug mode is on") for l in run.lines) == debug, run.out


@pytest.mark.parametrize("args,env,error_part", [
    ((), {"CONFIGOR_INTERNAL_TIMEOUT_HANDSHAKE": "10"},
     'internal.timeout.handshake is "10", not a duration such as 10s, 1m or 1.5s (allowed: 100ms '
     'to 10m0s)'),
    ((), {"CONFIGOR_INTERNAL_TIMEOUT_HANDSHAKE": "10s"}, None),
    ((), {"CONFIGOR_DATABASE_SQL_TIMEOUT_CONNECTION": "0"},
     "variable CONFIGOR_DATABASE_SQL_TIMEOUT_CONNECTION: database.sql.timeout.connection is 0s, "
     "outside its range 1s to 1h0m0s"),
    (("-apiport=70000",), {},
     'flag -apiport: veyra.ports.api is "70000", not a whole number from 0 to 65535'),
    ((), {"CONFIGOR_VEYRA_PORTS_API": "70000"}, "not a whole number from 0 to 65535"),
    (("-module.gateway.port=65535",), {}, None),
    ((), {"CONFIGOR_INTERNAL_BASEURL": "http://h:port"}, "invalid port"),
    ((), {"CONFIGOR_INTERNAL_BASEURL": "designer.example.com:9000"},
     "Internal.BaseUrl has no host: designer.example.com:9000"),
    ((), {"CONFIGOR_INTERNAL_BASEURL": "//designer.example.com:9000"}, None),
    # Keys that nothing reads take any duration.
    ((), {"CONFIGOR_MODULE_APPDESIGNER_TRANSACTION": "0s"}, None),
    ((), {"CONFIGOR_MODULE_BUS_TIMEOUT_WORK": "-1m"}, None),
    ((), {"CONFIGOR_MODULE_COMMANDER_TIMEOUT_TRANSACTION": "1000h"}, None),
    ((), {"CONFIGOR_MODULE_COMMANDER_TIMEOUT_TRANSACTION": "10"}, 'is "10", not a duration'),
    # The server's own keys have ranges (the unit table of the loader holds every one).
    ((), {"CONFIGOR_INTERNAL_WEBSOCKETS_PERUSER": "-1"},
     "variable CONFIGOR_INTERNAL_WEBSOCKETS_PERUSER: internal.websockets.peruser is -1, outside "
     "its range 0 (no limit) or 1 to 1000000"),
])
def test_values_that_must_decode(veyra, args, env, error_part):
    run = veyra("-version", *args, env=env, config=VALID)
    if error_part is None:
        assert run.code == 0, run.out
    else:
        assert error_part in json.loads(fatal_error(run))


def with_module(section):
    """The basic configuration, which would start, with one more module section."""
    return BASIC_CONFIG.replace("module:\n", "module:\n" + section)


def in_workflow(keys):
    """The basic configuration with scripts and more keys of their module, from line 9 on."""
    return BASIC_CONFIG.replace("  workflow:\n    disable: true\n", "  workflow:\n" + keys)


def in_internal(keys):
    """The basic configuration with more keys of the internal section, from line 17 on."""
    return BASIC_CONFIG + keys


@pytest.mark.parametrize("config,env,error", [
    (with_module("  history:\n    database: mongo\n"), {},
     'config.yml line 7: module.history.database is "mongo", not one of its choices "bolt", '
     '"influx"'),
    (in_workflow("    engine: python\n"), {},
     'config.yml line 9: module.workflow.engine is "python", not one of its choices "node"'),
    (in_workflow("    sandbox: chroot\n"), {},
     'config.yml line 9: module.workflow.sandbox is "chroot", not one of its choices "bwrap", '
     '"none"'),
    (with_module("  appdesigner:\n    servlet:\n      serving: sideways\n"), {},
     'config.yml line 8: module.appdesigner.servlet.serving is "sideways", not one of its '
     'choices "none", "internal", "external", "remote"'),
    (with_module('  alarming:\n    hookallow: "300.1.1.1/8"\n'), {},
     'config.yml line 7: module.alarming.hookallow: "300.1.1.1/8" is not an IP address or range '
     '(such as 127.0.0.1, 10.0.0.0/8 or ::1)'),
    (BASIC_CONFIG.replace("dialect: sqlite3", "dialect: postgres"), {},
     'config.yml line 3: database.sql.dialect is "postgres", not one of its choices "sqlite3", '
     '"mysql", "maria", "sqlserver"'),
    (with_module('  authority:\n    login:\n      trustedproxies: "not-an-ip"\n'), {},
     'config.yml line 8: module.authority.login.trustedproxies: "not-an-ip" is not an IP address '
     '(such as 127.0.0.1 or ::1)'),
    (BASIC_CONFIG, {"CONFIGOR_INTERNAL_DEBUG": "maybe"},
     'variable CONFIGOR_INTERNAL_DEBUG: internal.debug is "maybe", not yes or no (true, yes, on, '
     '1; false, no, off, 0)'),
    (BASIC_CONFIG, {"CONFIGOR_MODULE_HISTORY_DATABASE": "Bolt"},
     'variable CONFIGOR_MODULE_HISTORY_DATABASE: module.history.database is "Bolt", not one of '
     'its choices "bolt", "influx"'),
    # The quote would take the rest of the file, the base URL included, as the path.
    (BASIC_CONFIG.replace("path: ./veyra.db", 'path: "./veyra.db'), {},
     'config.yml line 4: yaml: the quote that opens "./veyra.db is never closed'),
    # The first administrator, read only by a new database, is checked all the same.
    (in_internal('  initialpw: "x"\n'), {},
     "config.yml line 17: internal.initialpw is ******, not a password of 6 characters or more"),
    (in_internal('  initialemail: "not-an-email"\n'), {},
     'config.yml line 17: internal.initialemail is "not-an-email", not an e-mail address (such as '
     'admin@veyra.example.com)'),
    (in_internal('  initialuser: "bad user!"\n'), {},
     'config.yml line 17: internal.initialuser is "bad user!", not a user name (a letter, then 2 '
     'to 50 letters, digits, "_" or "-")'),
], ids=["history", "engine", "sandbox", "serving", "hookallow", "dialect", "trustedproxies",
        "debug", "choice-case", "quote", "initialpw", "initialemail", "initialuser"])
def test_settings_are_checked_before_anything_is_written(veyra, config, env, error):
    run = veyra(config=config, env=env, timeout=30)
    assert json.loads(fatal_error(run)) == error
    assert not any("version information" in l for l in run.lines), run.out
    # No database, no data directory.
    assert sorted(p.name for p in veyra.dir.iterdir()) == ["config.yml"]


def test_file_mistakes_name_their_key_and_line(veyra):
    run = veyra("-version", config=VALID + "  maxNesting: 5\n  timeout:\n    idle: soon\n")
    assert tail(run.lines[0]) == (
        "warn\tconfig.yml line 7: unknown key internal.maxNesting, did you mean "
        "internal.maxnesting?")
    assert json.loads(fatal_error(run)) == (
        'config.yml line 9: internal.timeout.idle is "soon", not a duration such as 10s, 1m or 1.5s '
        '(allowed: 1s to 24h0m0s)')


def test_environment_and_example_files(veyra):
    (veyra.dir / "config.example.yml").write_text(VALID)
    run = veyra("-version")
    assert run.code == 0, run.out
    assert tail(run.lines[0]) == (
        "warn\tFailed to find configuration config.yml, using example file config.example.yml")

    # The environment file is read after config.yml; the example is then ignored.
    (veyra.dir / "config.production.yml").write_text("internal:\n  baseurl: ''\n")
    run = veyra("-version", env={"CONFIGOR_ENV": "production"},
                config="database: {sql: {dialect: sqlite3}}\n")
    assert run.code == 0, run.out
    assert len(run.lines) == 1


def test_debug_report_masks_passwords(veyra):
    run = veyra("-version", config=VALID,
                env={"CONFIGOR_DEBUG_MODE": "1", "CONFIGOR_DATABASE_SQL_PASSWORD": "s3cret"})
    assert run.code == 0, run.out
    assert "s3cret" not in run.out
    assert "info\tCurrent environment: 'development'" in run.out
    assert "info\tLoading configurations from file 'config.yml'..." in run.out
    assert "info\tConfiguration:\n  {Database:{Sql:{Dialect:sqlite3" in run.out


def test_a_huge_file_is_refused_unread(veyra):
    (veyra.dir / "config.yml").write_text(VALID)
    with open(veyra.dir / "config.yml", "r+b") as f:
        f.truncate(100 << 20)  # sparse: 100 MB that cost no disk
    run = veyra()
    assert json.loads(fatal_error(run)) == (
        "config.yml: the file is larger than 2 MiB, more than a configuration may hold")
    assert sorted(p.name for p in veyra.dir.iterdir()) == ["config.yml"]


@pytest.mark.parametrize("config,warning", [
    (BASIC_CONFIG.replace("database:\n", "database:\n  influx:\n    host: influx.example:8086\n"),
     'config.yml line 3: database.influx.host is "influx.example:8086", not a URL with a host and '
     'the scheme http or https (such as http://localhost:8086); taken, since nothing reads it while '
     'module.history.database is "bolt"'),
    (with_module("  history:\n    database: mongo\n    disable: true\n"),
     'config.yml line 7: module.history.database is "mongo", not one of its choices "bolt", '
     '"influx"; taken, since nothing reads it while module.history.disable is true'),
    (BASIC_CONFIG.replace("    disable: true\nveyra", "    disable: true\n    engine: python\nveyra"),
     'config.yml line 10: module.workflow.engine is "python", not one of its choices "node"; taken, '
     'since nothing reads it while module.workflow.disable is true'),
], ids=["influx-host", "history", "engine"])
def test_settings_that_nothing_reads_are_warned_about(server, config, warning):
    s = server(config=config)
    s.wait_line("\tinfo\tstarted")
    assert [tail(l) for l in s.lines if "\twarn\t" in l and "nothing reads" in l] == [
        "warn\t" + warning]
