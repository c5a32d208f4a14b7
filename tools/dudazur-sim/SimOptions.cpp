/*
 * Declares the options, parses the arguments and copies the values into a SimOptions, checking
 * numbers for their range on the way. Whatever stops the start comes back as no options plus a
 * text in error, and that includes a request for help. Options left out keep the defaults of
 * SimOptions. Nothing is printed and the process is not ended here; the caller does both.
 */
#include "SimOptions.h"

#include <QCommandLineParser>

std::optional<SimOptions> ParseSimOptions(const QStringList& arguments, QString* error)
{
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Home-network server simulator for the dudazur relay."));
    // Not addHelpOption(): its --help-all would be taken for no option at all and start a
    // server.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Print this help and end."));
    const QCommandLineOption listen({QStringLiteral("listen"), QStringLiteral("l")},
                                    QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("ADDR"));
    // The long name stands first because the message for a bad number prints names().first()
    // behind two dashes.
    const QCommandLineOption port({QStringLiteral("port"), QStringLiteral("p")}, QStringLiteral("Port (default 15010)."),
                                  QStringLiteral("PORT"));
    const QCommandLineOption id(QStringLiteral("id"), QStringLiteral("Login ID to accept (default: any)."),
                                QStringLiteral("ID"));
    // Kept as typed here; SimConnection encodes it with PutPassword before comparing it with a
    // login.
    const QCommandLineOption pw(QStringLiteral("pw"),
                                QStringLiteral("Password to accept, under the relay's password rule (default: any)."),
                                QStringLiteral("PW"));
    const QCommandLineOption record(QStringLiteral("record"),
                                    QStringLiteral("Append one JSON line per request and connection event to FILE."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption zero(QStringLiteral("zero-replies"),
                                  QStringLiteral("Answer with 32 zero bytes instead of typed answers."));
    const QCommandLineOption refuse(QStringLiteral("refuse-login"),
                                    QStringLiteral("Refuse every login with MSG_ERROR carrying CODE."),
                                    QStringLiteral("CODE"));
    // Counts requests of every kind, malformed ones included, whereas the next option counts
    // registrations only.
    const QCommandLineOption closeAfter(QStringLiteral("close-after"),
                                        QStringLiteral("Close a connection after its N-th request."), QStringLiteral("N"));
    const QCommandLineOption stopReading(
        QStringLiteral("stop-reading-after"),
        QStringLiteral("Stop reading a connection after answering its N-th registration (a server gone deaf)."),
        QStringLiteral("N"));
    const QCommandLineOption split(QStringLiteral("split"), QStringLiteral("Send every answer in two writes."));
    const QCommandLineOption delay(QStringLiteral("delay-ms"), QStringLiteral("Delay every answer by MS."),
                                   QStringLiteral("MS"));
    const QCommandLineOption batch(QStringLiteral("batch"), QStringLiteral("Hold answers and send N at once."),
                                   QStringLiteral("N"));
    const QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Never answer."));
    const QCommandLineOption requireLogin(QStringLiteral("require-login"),
                                          QStringLiteral("Answer requests before an accepted login with error 4."));
    const QCommandLineOption quiet(QStringLiteral("quiet"), QStringLiteral("Print no line per request."));
    // An option missing from this list is unknown to parse(), which then rejects it, even if it is
    // declared above and read below.
    p.addOptions({help, listen, port, id, pw, record, zero, refuse, closeAfter, stopReading, split, delay, batch, silent, requireLogin, quiet});

    // parse() reports a failure by its result, where process() would end the program itself. It
    // comes before the help test, so an unknown option wins over --help.
    if (!p.parse(arguments)) {
        *error = p.errorText();
        return std::nullopt;
    }
    // The help text travels in error as well; main tells it from a real error by its leading
    // "Usage:" and then prints it to stdout with exit code 0. Numbers are checked later, so --help
    // wins over a bad number.
    if (p.isSet(help)) {
        *error = p.helpText();
        return std::nullopt;
    }
    // The simulator takes options only; a stray word is refused instead of being ignored.
    if (!p.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument: ") + p.positionalArguments().first();
        return std::nullopt;
    }

    SimOptions o;
    // Accepts decimal numbers from lo to hi, both included, and leaves out alone on failure. long
    // long holds the largest limit, 0xFFFFFFFF, so the test comes before any narrowing. --port
    // 70000 converts but lies above 65535 and gives "bad value for --port: 70000"; --port 0x50
    // fails in the conversion.
    const auto number = [&](const QCommandLineOption& opt, long long lo, long long hi, long long* out) {
        bool ok = false;
        const long long v = p.value(opt).toLongLong(&ok, 10);
        if (!ok || v < lo || v > hi) {
            *error = QStringLiteral("bad value for --%1: %2").arg(opt.names().first(), p.value(opt));
            return false;
        }
        *out = v;
        return true;
    };
    long long v = 0;
    if (p.isSet(listen))
        o.address = p.value(listen);
    if (p.isSet(port)) {
        if (!number(port, 0, 65535, &v))
            return std::nullopt;
        o.port = static_cast<quint16>(v);
    }
    if (p.isSet(id))
        o.loginId = p.value(id);
    if (p.isSet(pw))
        o.password = p.value(pw);
    // Without --record the value is empty, which SimRecorder::Open takes as nothing to record.
    o.recordPath = p.value(record);
    o.zeroReplies = p.isSet(zero);
    if (p.isSet(refuse)) {
        // The whole range of the 32-bit code is allowed. 0 is a code like the others, since the
        // optional being set is what makes SimConnection refuse.
        if (!number(refuse, 0, 0xFFFFFFFFll, &v))
            return std::nullopt;
        o.refuseLoginCode = static_cast<std::uint32_t>(v);
    }
    if (p.isSet(closeAfter)) {
        // 0 means the same as leaving the option out. The upper limit of 2^30 fits in an int, so
        // the cast keeps the value.
        if (!number(closeAfter, 0, 1 << 30, &v))
            return std::nullopt;
        o.closeAfter = static_cast<int>(v);
    }
    if (p.isSet(stopReading)) {
        if (!number(stopReading, 0, 1 << 30, &v))
            return std::nullopt;
        o.stopReadingAfter = static_cast<int>(v);
    }
    o.split = p.isSet(split);
    if (p.isSet(delay)) {
        // At most one hour, 3600000 ms, which fits both delayMs and the int that QTimer takes.
        if (!number(delay, 0, 3600 * 1000, &v))
            return std::nullopt;
        o.delayMs = static_cast<int>(v);
    }
    if (p.isSet(batch)) {
        // Starts at 1, the value with which Send passes on each answer at once.
        if (!number(batch, 1, 1000, &v))
            return std::nullopt;
        o.batch = static_cast<int>(v);
    }
    o.silent = p.isSet(silent);
    o.requireLogin = p.isSet(requireLogin);
    o.quiet = p.isSet(quiet);
    return o;
}
