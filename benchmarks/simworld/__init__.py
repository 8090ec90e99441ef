"""A simulated world for testing and benchmarking prompt optimisers offline.

``make_task(name, seed)`` gives a task: a fresh DSPy program, train / validation / test
splits drawn from a fixed item pool, and two metrics (one with feedback, one a bare
float); ``Task.metrics(regime)`` gives the metric of one of the ``REGIMES`` (feedback that
states the rule, that names only the kind of mistake, none, a judge wrong on a fifth of
its calls, a judge whose feedback on a quarter of the examples states a wrong rule). ``SimLM`` is the language model of this world: on a task prompt it answers as a
fallible model with habits, on any other prompt (instruction proposal, reflection,
advice) it answers as a helpful one.

How the task side behaves (everything is a pure function of the prompt, the rollout id,
the temperature and the LM's seed; there is no state that depends on the order of calls):

* Each item of a task has latent habits, kinds of mistakes it tends to make, each with
  its own probability. On a call, each habit fires on a seeded draw; the draw depends on
  the rollout (rollout id, temperature > 0), so a rollout copy gives another attempt.
* A habit is suppressed (a small slip remains) when the instructions the prompt carries
  state its rule. ``Concept.stated_in`` recognises the rule: sets of synonyms that must
  co-occur in one sentence, with the rule either stated positively (no negation) or as a
  negation plus the mistaken topic. Quoted text is ignored, so quoting a wrong answer or
  an error-type label is not a rule.
* A demo in the prompt of an item with the same habit, answered correctly, halves the
  habit's probability (two or more such demos divide it by three). A habit of form (a
  sentence where a bare value is wanted, a decorated label) is taught by any right demo,
  since every right demo shows the right form. A family may weigh rules and demos
  otherwise (``Family.when_stated``, ``when_shown``, ``taught_by``): in "format" a stated
  rule barely helps and a right demo of the same kind of note cures the habit.
* A wrong rule (``Family.traps``) stated in the instructions makes its habit fire on nine
  in ten of the items it applies to, whatever else the instructions say; a sentence that
  states a wrong rule does not count as stating the right one it contradicts.

How the helpful side behaves: it collects the evidence its prompt shows, (a) sentences
that state a rule (the metric's feedback, or rules already in the instructions it is
asked to revise; a wrong rule stated as feedback is taken at its word) and (b) a wrong output and the right output of the same item side by
side, whose contrast shows the mistake (a tool's reply that repeats a malformed argument
counts as such a contrast: it shows what was passed and that nothing matched). It writes a rule, in one of several wordings of
its own chosen by a seeded draw, for each kind of mistake it has evidence of, and for
nothing else; without evidence it rewords the instruction blandly. It fills whatever
output fields the prompt asks for, in their types, in the prompt's format.
"""

from __future__ import annotations

import os

# DSPy 3.0 imports LiteLLM, which downloads a model price list on import unless told not to.
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

from .concepts import Concept, concepts_stated, sentences  # noqa: E402
from .helpful import BLAND, evidence  # noqa: E402
from .lm import DSPY_VERSION, Counter, SimLM  # noqa: E402
from .prompts import field_values, read_prompt  # noqa: E402
from .tasks import FAMILIES, REGIMES, TASKS, Task, family, make_task  # noqa: E402
from .world import SLIP, TRAP, Family, Item, Judgement, Trap  # noqa: E402

__all__ = ["BLAND", "DSPY_VERSION", "FAMILIES", "REGIMES", "SLIP", "TASKS", "TRAP", "Concept", "Counter", "Family", "Item",
           "Judgement", "SimLM", "Task", "Trap", "concepts_stated", "evidence", "family", "field_values", "make_task", "read_prompt",
           "sentences"]
