#!/usr/bin/env python3
"""Checks the shape of src/: every file includes only headers of its own folder or of a
folder below it in the layer order, no file includes a header of a folder it is set apart
from, and no files include each other in a circle.

    check_layers.py SRC_DIR [--apart A:B ...] [--] LAYER...

LAYER... is the order of the core's folders, lowest first. A file outside those folders
(window/, platform/, view/, cli_main.cpp) is above them all. A pair A:B after --apart is two
folders side by side: neither includes the other, whichever comes first. A header and its
.cpp count as one unit for circles. Prints every violation and exits 1 when there is any."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path, layers):
    """The layer a file lies in, or None for one above them all."""
    top = path.split('/', 1)[0]
    return top if top in layers and '/' in path else None


def layer_of(path, layers):
    folder = folder_of(path, layers)
    return layers.index(folder) if folder else len(layers)


def parse_arguments(args):
    """(src, layers, pairs set apart) from the command line."""
    src, rest = args[0], args[1:]
    apart = set()
    if rest and rest[0] == '--apart':
        rest = rest[1:]
        while rest and rest[0] != '--':
            first, second = rest.pop(0).split(':')
            apart.add(frozenset((first, second)))
    if rest and rest[0] == '--':
        rest = rest[1:]
    return src, rest, apart


def unit_of(path):
    return os.path.splitext(path)[0]


def find_cycle(graph):
    """One circle in the graph (a list of units), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 'open'
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 'open':
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 'done'
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    src, layers, apart = parse_arguments(sys.argv[1:])
    problems = []
    graph = {}
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith(('.cpp', '.hpp')):
                continue
            full = os.path.join(root, name)
            path = os.path.relpath(full, src)
            with open(full, encoding='utf-8') as f:
                text = f.read()
            own = layer_of(path, layers)
            for included in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(src, included)):
                    continue  # a generated or third-party header
                if layer_of(included, layers) > own:
                    problems.append(f'{path} includes {included}, a layer above it')
                pair = frozenset((folder_of(path, layers), folder_of(included, layers)))
                if pair in apart:
                    problems.append(f'{path} includes {included}, of a layer set apart from it')
                if unit_of(included) != unit_of(path):
                    graph.setdefault(unit_of(path), set()).add(unit_of(included))
    cycle = find_cycle(graph)
    if cycle:
        problems.append('files include each other in a circle: ' + ' -> '.join(cycle))
    for problem in problems:
        print(f'check_layers: {problem}', file=sys.stderr)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
