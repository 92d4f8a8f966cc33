"""What the tools share: matplotlib from the system's interpreter, a file
written whole under the name given, names shown safely, and the standard
output's failures said as one line."""
import errno
import io
import os
import stat
import sys
import tempfile


# What the picture tools' help says of their output and their statuses.
OUTPUT_HELP = "the picture, in the format its extension names (.png, .svg, .pdf, .jpg, ...; PNG for none) (default {default})"
STATUSES = ("Exit status: 0 the picture was written; 1 an input that cannot be read or drawn, or a picture that cannot "
            "be written; 2 a bad argument.")


def printable(text):
    """text with its characters outside printable ASCII and the backslash as
    \\xHH (\\uHHHH beyond a byte), so that a name from a user or a file
    cannot steer a terminal."""
    return "".join(c if " " <= c <= "~" and c != "\\" else
                   (f"\\x{ord(c):02x}" if ord(c) < 256 else f"\\u{ord(c):04x}") for c in str(text))


def run_tool(tool, main):
    """Exits with the status main() returns (None: 0).  A standard output
    that is closed, full or a pipe closed early fails the run with status 1
    and one line on the standard error stream, never a traceback; an
    interrupt ends it with 130."""
    if sys.stdout is None:  # started with its standard output closed
        print(f"{tool}: cannot write the standard output: it is closed", file=sys.stderr)
        sys.exit(1)
    try:
        status = main() or 0
        sys.stdout.flush()
    except KeyboardInterrupt:
        print(f"\n{tool}: interrupted", file=sys.stderr)
        status = 130
    except OSError as e:
        if e.filename is not None:  # not the standard output's: not ours to word
            raise
        print(f"{tool}: cannot write the standard output: {e.strerror}", file=sys.stderr)
        status = 1
    # Output that could not be flushed at exit must not become a traceback.
    try:
        sys.stdout.flush()
    except OSError:
        pass
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    sys.exit(status)


def matplotlib_pyplot(tool):
    """matplotlib.pyplot on the Agg back end; exits naming the package when
    there is none.  Debian's python3-matplotlib belongs to the system's
    interpreter, which need not be the first python3 on the PATH: the tool
    runs again under it."""
    try:
        import matplotlib
    except ImportError:
        system = "/usr/bin/python3"
        if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system):
            os.execv(system, [system, *sys.argv])
        sys.exit(f"{tool}: needs matplotlib (Debian: python3-matplotlib, which tools/setup.sh test installs)")
    matplotlib.use("Agg")
    # Every label is taken as it is: a name with dollar signs in it is a
    # name, not mathematics to typeset.
    matplotlib.rcParams["text.parse_math"] = False
    import matplotlib.pyplot
    return matplotlib.pyplot


def refuse_folder(tool, output):
    if os.path.isdir(output):
        sys.exit(f"{tool}: cannot write {output}: it is a folder")


def write_whole(tool, output, data):
    """data as the file output: a regular file, or a name not yet taken, is
    replaced whole or not at all, and so is what a link leads to (the link
    kept), even where that does not exist yet; anything else (a device, a
    FIFO, a terminal) is not the tool's to replace, and is written directly.
    Raises OSError when it cannot be written."""
    try:
        kind = os.stat(output).st_mode  # what the name, or the link, leads to
    except FileNotFoundError:
        kind = None
    if kind is not None and stat.S_ISDIR(kind):
        raise IsADirectoryError(errno.EISDIR, "it is a folder")
    if kind is not None and not stat.S_ISREG(kind):
        descriptor = None
        if stat.S_ISFIFO(kind):  # a FIFO with no reader yet would block without a word
            try:
                descriptor = os.open(output, os.O_WRONLY | os.O_NONBLOCK)
                os.set_blocking(descriptor, True)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                print(f"{tool}: waiting for a reader of the FIFO {printable(output)}", file=sys.stderr, flush=True)
        with (os.fdopen(descriptor, "wb") if descriptor is not None else open(output, "wb")) as f:
            f.write(data)  # /dev/stdout into a pipe, a FIFO, a device
        return
    target = os.path.realpath(output)
    temporary = None
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{tool}-", suffix=".tmp", dir=os.path.dirname(target))
        # The mode a new file would have: the file replaced keeps its own,
        # a new one takes the umask's (mkstemp's own is 0600).
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(descriptor, stat.S_IMODE(kind) if kind is not None else 0o666 & ~umask)
        with os.fdopen(descriptor, "wb") as f:
            f.write(data)
        os.replace(temporary, target)
    except OSError:
        if temporary is not None and os.path.exists(temporary):
            os.unlink(temporary)
        raise


def save_png(tool, figure, output, dpi=110):
    """The figure under the name given, in the format its extension names
    (PNG where it has none; a format matplotlib cannot write refused),
    written as write_whole writes; says the file it wrote."""
    extension = os.path.splitext(output)[1].lower().lstrip(".")
    formats = figure.canvas.get_supported_filetypes()
    if extension and extension not in formats:
        sys.exit(f"{tool}: cannot write {printable(output)}: .{printable(extension)} is no picture format here "
                 f"(give {', '.join('.' + f for f in sorted(formats))})")
    picture = io.BytesIO()
    figure.savefig(picture, format=extension or "png", dpi=dpi)
    try:
        write_whole(tool, output, picture.getvalue())
    except OSError as e:
        sys.exit(f"{tool}: cannot write {printable(output)}: {e.strerror}")
    print(f"{tool}: wrote {printable(output)}")
