#!/usr/bin/env python3
"""Prints the value the driver will use for one configuration key.

    config_value.py CONFIG_DIR KEY [DEFAULT]

Looks, like the driver, first in the environment (the key in upper case, dots
kept; empty counts as unset), then in CONFIG_DIR/config.yaml (or config.yml,
config), then falls back to DEFAULT. Keys match without regard to case. It reads
the plain nested maps of the bundled file, not every form YAML allows.
"""
import os
import sys


def file_values(path):
    values = {}
    stack = []  # (indent, lower-case key) of the maps that enclose the line
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            stripped = line.strip()
            if not stripped or stripped.startswith("#") or stripped.startswith("-"):
                continue
            indent = len(line) - len(line.lstrip(" "))
            key, sep, rest = stripped.partition(":")
            if not sep:
                continue
            while stack and stack[-1][0] >= indent:
                stack.pop()
            path_key = ".".join([k for _, k in stack] + [key.strip().lower()])
            value = rest.split(" #", 1)[0].strip()
            if value == "":
                stack.append((indent, key.strip().lower()))
                continue
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            values[path_key] = value
    return values


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    directory, key = sys.argv[1], sys.argv[2]
    default = sys.argv[3] if len(sys.argv) > 3 else ""
    env = os.environ.get(key.upper(), "")
    if env:
        print(env)
        return
    for name in ("config.yaml", "config.yml", "config"):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            value = file_values(path).get(key.lower())
            print(default if value is None else value)
            return
    print(default)


if __name__ == "__main__":
    main()
