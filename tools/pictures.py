"""What the picture tools share: matplotlib from the system's interpreter,
and a file written whole under the name given."""
import errno
import io
import os
import sys
import tempfile


def printable(text):
    """text with its characters outside printable ASCII and the backslash as
    \\xHH (\\uHHHH beyond a byte), so that a name from a user or a file
    cannot steer a terminal."""
    return "".join(c if " " <= c <= "~" and c != "\\" else
                   (f"\\x{ord(c):02x}" if ord(c) < 256 else f"\\u{ord(c):04x}") for c in str(text))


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
    target = os.path.realpath(output)
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, "it is a folder")
    if os.path.exists(target) and not os.path.isfile(target):
        with open(target, "wb") as f:
            f.write(data)
        return
    temporary = None
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{tool}-", suffix=".tmp", dir=os.path.dirname(target))
        with os.fdopen(descriptor, "wb") as f:
            f.write(data)
        os.replace(temporary, target)
    except OSError:
        if temporary is not None and os.path.exists(temporary):
            os.unlink(temporary)
        raise


def save_png(tool, figure, output, dpi=110):
    """The figure as a PNG under the name given, whatever its extension,
    written as write_whole writes; says the file it wrote."""
    picture = io.BytesIO()
    figure.savefig(picture, format="png", dpi=dpi)
    try:
        write_whole(tool, output, picture.getvalue())
    except OSError as e:
        sys.exit(f"{tool}: cannot write {printable(output)}: {e.strerror}")
    print(f"{tool}: wrote {printable(output)}")
