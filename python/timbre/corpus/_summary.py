"""What a corpus job did with each input."""
from __future__ import annotations

import dataclasses
from typing import Dict, List, Tuple


@dataclasses.dataclass(frozen=True)
class Outcome:
    state: str  # "done", "skipped" (the output was there) or "failed"
    input: str
    output: str
    reason: str = ""
    warnings: Tuple[str, ...] = ()  # the library's and the package's warnings on this file


@dataclasses.dataclass
class Summary:
    """Outputs written and skipped, the reason of each failed input, and the
    warnings given on each input that had any (a cut file, a short target)."""

    done: List[str] = dataclasses.field(default_factory=list)
    skipped: List[str] = dataclasses.field(default_factory=list)
    failed: Dict[str, str] = dataclasses.field(default_factory=dict)  # input -> reason
    warnings: Dict[str, List[str]] = dataclasses.field(default_factory=dict)  # input -> warnings

    @classmethod
    def of(cls, outcomes) -> "Summary":
        summary = cls()
        for outcome in outcomes:
            summary.add(outcome)
        return summary

    def add(self, outcome: Outcome) -> None:
        if outcome.state == "failed":
            self.failed[outcome.input] = outcome.reason
        else:
            getattr(self, outcome.state).append(outcome.output)
        if outcome.warnings:
            self.warnings[outcome.input] = list(outcome.warnings)

    @property
    def ok(self) -> bool:
        return not self.failed

    def __str__(self) -> str:
        lines = [f"{len(self.done)} written, {len(self.skipped)} skipped (already there), {len(self.failed)} failed"]
        lines += [f"  {source}: {reason}" for source, reason in self.failed.items()]
        if self.warnings:
            lines.append(f"warnings on {len(self.warnings)} inputs:")
            lines += [f"  {source}: {text}" for source, texts in self.warnings.items() for text in texts]
        return "\n".join(lines)
