"""The program runs on Linux: no text the user can meet names Windows, WSL,
wsl.exe, Ubuntu, the Run key, "This PC" or a Windows drive path. Checked over
what is built: the page bundle, and the program file with every text it can
reply, log or announce (the embedded scripts included)."""

import os
import re
import unittest

WINDOWS_WORDS = re.compile(
    r"\bWindows\b|\bWSL\w*|\bwsl\.exe\b|\bUbuntu\b|\bRun key\b|\bThis PC\b|\b[A-Z]:[\\/](?:Users|Program Files)\b"
)

# The readiness script's statements, which run only where powershell.exe is
# on PATH and are never shown: "$name = ...".
POWERSHELL_STATEMENT = re.compile(r"^\s*\$\w+\s*=")


def windows_words(text):
    """Each line that names one, cut to the words around it (a minified page is one long line)."""
    found = []
    for line in text.splitlines():
        for match in WINDOWS_WORDS.finditer(line):
            found.append(line[max(0, match.start() - 60):match.end() + 60].strip())
    return found


def printable_texts(data):
    """The runs of printable bytes in a binary file, as strings(1) finds them."""
    return "\n".join(run.decode("ascii") for run in re.findall(rb"[\x20-\x7e\t]{4,}", data))


class LinuxTexts(unittest.TestCase):
    def test_the_check_knows_the_windows_texts(self):
        for text in ["Install WSL2", "Launch Didazur when I sign in to Windows", "This PC does not report",
                     "Failed to run wsl.exe: x", "Install Ubuntu", "C:/Users/.../MyGame"]:
            self.assertEqual(windows_words(text), [text])
        for text in ["wslStatus", "wslAvailable", "Install bubblewrap", "/home/.../MyGame"]:
            self.assertEqual(windows_words(text), [])

    def test_the_built_page_names_no_windows_words(self):
        dist = os.environ["DIDAZUR_PAGE_DIST_DIR"]
        checked = 0
        for folder, _, names in os.walk(dist):
            for name in names:
                if not name.endswith((".js", ".html", ".css")):
                    continue
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    self.assertEqual(windows_words(f.read()), [], name)
                checked += 1
        self.assertGreater(checked, 0, "no page built in " + dist)

    def test_the_programs_texts_name_no_windows_words(self):
        with open(os.environ["DIDAZUR_PROGRAM"], "rb") as f:
            texts = printable_texts(f.read())
        self.assertIn("Attach a workspace folder before starting ", texts)
        found = [line for line in windows_words(texts) if not POWERSHELL_STATEMENT.match(line)]
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
