"""What a corpus job did with each input."""
import dataclasses


@dataclasses.dataclass(frozen=True)
class Outcome:
    state: str  # "done", "skipped" (the output was there) or "failed"
    input: str
    output: str
    reason: str = ""


@dataclasses.dataclass
class Summary:
    """Outputs written and skipped, and the reason of each failed input."""

    done: list = dataclasses.field(default_factory=list)
    skipped: list = dataclasses.field(default_factory=list)
    failed: dict = dataclasses.field(default_factory=dict)  # input -> reason

    @classmethod
    def of(cls, outcomes):
        summary = cls()
        for outcome in outcomes:
            if outcome.state == "failed":
                summary.failed[outcome.input] = outcome.reason
            else:
                getattr(summary, outcome.state).append(outcome.output)
        return summary

    @property
    def ok(self):
        return not self.failed

    def __str__(self):
        lines = [f"{len(self.done)} written, {len(self.skipped)} skipped (already there), {len(self.failed)} failed"]
        lines += [f"  {source}: {reason}" for source, reason in self.failed.items()]
        return "\n".join(lines)
