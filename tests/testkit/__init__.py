"""What the Python test scripts share: the bytes of synthetic MP3 files and
the patterns of what a run prints (mp3bytes), the runs of the terminal
program (terminal_support), trees and runs for the tests of what no run may
do to a file (safety_support), and the names of temporary files
(temporary_names). The scripts find the package on PYTHONPATH, which the
test tiers set to the tests folder.
"""
