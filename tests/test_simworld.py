"""The simulated world the optimiser is tested and benchmarked in: its honesty matters more
than its realism, so these tests pin down what makes a habit go away and what does not."""

import json
from typing import Any

import pytest

dspy = pytest.importorskip("dspy")
simworld = pytest.importorskip("simworld")

from simworld import SimLM, make_task  # noqa: E402

CONCEPTS = {name: c for fam in simworld.FAMILIES for name, c in simworld.family(fam).concepts.items()}

# (concept, text, states the rule?). Wordings of the kinds GEPA, SIMBA and MIPROv2 write
# (imperatives, "If the module receives ... then it should ...", cautions), rules said
# positively or as a negation, and near misses: the opposite rule, quoted answers, labels.
PARAPHRASES = [
    ("largest_city", "The capital is not necessarily the largest city.", True),
    ("largest_city", "Do not assume the most populous city is the capital.", True),
    ("largest_city", "Be careful: the biggest city of a country is often not its capital.", True),
    ("largest_city", "Answer with the seat of government, even if another city is bigger.", True),
    ("largest_city", "If the module receives a question about a country, then it should name the official capital "
                     "rather than the largest or best-known city.", True),
    ("largest_city", "Distinguish between the capital and the largest city.", True),
    ("largest_city", "Avoid answering with the country's main commercial hub.", True),
    ("largest_city", "**Capital vs. largest city**: The capital is not always the most populous city.", True),
    ("largest_city", "### Key facts\n- Many countries have capitals that are smaller than their biggest cities.", True),
    ("largest_city", "Name the largest city.", False),
    ("largest_city", "Answer the question about the atlas.", False),
    ("largest_city", "Avoid mistakes of type largest_city.", False),
    ("largest_city", "The answer 'Orvane' was wrong.", False),
    ("former_capital", "Give the current capital, not a former one.", True),
    ("former_capital", "Always answer with the present-day capital.", True),
    ("former_capital", "Some countries have moved their capital; name the city it moved to.", True),
    ("former_capital", "Do not answer with a historical capital.", True),
    ("former_capital", "Make sure the capital you give is up to date.", True),
    ("former_capital", "2. **Relocated capitals**: if the government has moved, report the new capital.", True),
    ("former_capital", "Give the former capital.", False),
    ("former_capital", "Answer the capital question now.", False),
    ("former_capital", "error_type: former_capital", False),
    ("native_name", "Use the English name, not the local one.", True),
    ("native_name", "Give city names in English.", True),
    ("native_name", "Do not use native spellings.", True),
    ("native_name", "Prefer the English exonym over the endonym.", True),
    ("native_name", "Avoid local-language forms of place names.", True),
    ("native_name", "Use the local name.", False),
    ("native_name", "Don't answer in English.", False),
    ("native_name", "native_name", False),
    ("verbose", "Answer with the city name only.", True),
    ("verbose", "Respond with just the name, no full sentence.", True),
    ("verbose", "Keep the answer short: one word.", True),
    ("verbose", "Do not wrap the answer in a sentence.", True),
    ("verbose", "Output only the city name, without any explanation.", True),
    ("verbose", "Be concise: return the bare city name.", True),
    ("verbose", "**Output format**: the `answer` field must contain only the city name, with no additional text.", True),
    ("verbose", "Answer in a complete sentence.", False),
    ("verbose", "Explain your reasoning in detail before answering.", False),
    ("verbose", "The answer 'The capital of Veloria is Tamsk.' scored 0.5.", False),
    ("verbose", "Read the inputs carefully and identify the input format.", False),
]


@pytest.mark.parametrize("concept, text, states", PARAPHRASES)
def test_rule_matcher_paraphrases(concept, text, states):
    assert CONCEPTS[concept].stated_in(text) is states


BLAND = [
    "Read the input carefully and work step by step before answering.",
    "Think step by step. Identify the input format and infer the task.",
    "You are a helpful assistant that answers questions precisely and accurately.",
]


@pytest.mark.parametrize("text", BLAND + list(simworld.BLAND))
def test_bland_instructions_state_no_rule(text):
    assert simworld.concepts_stated(text, CONCEPTS.values()) == set()

MORE_PARAPHRASES = [
    ("missing_name", "The search query must contain the name of the subject.", True),
    ("missing_name", "If the module receives a question about a landmark, then it should include the landmark's name "
                     "in its query.", True),
    ("missing_name", "Never leave the subject out of the search query; generic queries retrieve the wrong passages.", True),
    ("missing_name", "Write a search query for the question.", False),
    ("missing_kind", "Search with the full name, including what kind of place it is.", True),
    ("missing_kind", "Avoid searching for the bare name alone, since towns and people share it.", True),
    ("missing_kind", "Use short queries.", False),
    ("misspelled_name", "Copy the name exactly as written in the question.", True),
    ("misspelled_name", "Do not abbreviate or alter the subject's name.", True),
    ("misspelled_name", "misspelled_name", False),
    ("refund_as_account", "Tickets about refunds or double charges are billing.", True),
    ("refund_as_account", "Do not classify payment problems as account issues.", True),
    ("refund_as_account", "Classify the support ticket as billing, technical, account or shipping.", False),
    ("label_format", "Output the category label in lowercase, exactly as listed.", True),
    ("label_format", "Never prefix the category with 'Category:' or capitalise it.", True),
    ("label_format", "Write the category in capitals.", False),
    ("outage_underrated", "Service outages are always urgent.", True),
    ("outage_underrated", "Do not rate a ticket saying the service is down as normal.", True),
    ("outage_underrated", "Set the priority of the ticket to low, normal, high or urgent.", False),
    ("tone_overrated", "Base the priority on impact, not on the customer's tone.", True),
    ("tone_overrated", "An angry customer does not by itself make a ticket urgent.", True),
    ("tone_overrated", "Be polite.", False),
    ("no_tool", "Always call the price tool before answering.", True),
    ("no_tool", "Never guess a price; look it up.", True),
    ("no_tool", "Call tools when more information is needed.", False),
    ("no_tool", "When the final answer is ready, call `submit` with `answer`.", False),
    ("bad_tool_args", "Pass only the item name as the tool argument.", True),
    ("bad_tool_args", "Don't put the whole question into the tool arguments.", True),
    ("bad_tool_args", "When calling `price`, set `item` to the exact item name (e.g. brass lantern), not the full "
                      "question.", True),
    ("bad_tool_args", "Use the supplied tools to produce `answer` from `question`.", False),
    ("verbose_final", "Submit just the number as the final answer.", True),
    ("verbose_final", "The final answer must not be a full sentence.", True),
    ("verbose_final", "Answer the customer's question about the shop.", False),
]


@pytest.mark.parametrize("concept, text, states", MORE_PARAPHRASES)
def test_rule_matcher_paraphrases_other_tasks(concept, text, states):
    assert CONCEPTS[concept].stated_in(text) is states


@pytest.mark.parametrize("name", simworld.TASKS)
def test_own_wordings_and_feedback_state_the_rule(name):
    """The helpful side's wordings state their rule; the metric's feedback for a mistake of
    each kind states that rule (so a relay of feedback is a fair floor); the fallible
    side's thoughts state none."""
    fam = simworld.family(name)
    for concept in fam.concepts.values():
        for wording in concept.wordings:
            assert concept.stated_in(wording), wording
    lm = SimLM(0)
    task = make_task(name, 0)
    seen = set()
    with dspy.context(lm=lm):
        program = task.program()
        for ex in task.train + task.val + task.test:
            pred = program(**ex.inputs())
            result = task.metric(ex, pred)
            assert result.score == task.poor_metric(ex, pred)
            if result.error_type in fam.concepts:
                seen.add(result.error_type)
                stated, wrong = fam.stated(result.feedback)
                assert result.error_type in stated and not wrong, result.feedback
            else:
                assert result.error_type in ("", "wrong_answer", "wrong_category", "wrong_priority"), result
    assert seen == set(fam.concepts), "every habit shows on the default splits"
    for entry in lm.history:
        reply = entry["outputs"][0]
        reply = reply if isinstance(reply, str) else reply.get("text", "")
        for field in ("reasoning", "plan", "next_thought"):
            for thought in simworld.field_values(reply, [field]).values():
                assert simworld.concepts_stated(thought, CONCEPTS.values()) == set(), thought


def _run(program, examples, lm, num_threads, rollouts=(None,), temperature=0.0):
    """Answers of `program` on every (example, rollout), in DSPy's parallel executor."""
    from dspy.utils.parallelizer import ParallelExecutor

    jobs = [(ex, r) for ex in examples for r in rollouts]

    def one(job):
        ex, r = job
        with dspy.context(lm=lm if r is None else lm.copy(rollout_id=r, temperature=temperature)):
            return dict(program(**ex.inputs()).items())

    return [str(sorted((k, str(v)) for k, v in out.items() if k != "history"))
            for out in ParallelExecutor(num_threads=num_threads, disable_progress_bar=True).execute(one, jobs)]


def test_splits_are_seeded_disjoint_and_checked():
    a, b = make_task("react", 0), make_task("react", 1)
    keys = [[ex.question for ex in part] for part in (a.train, a.val, a.test)]
    assert [len(k) for k in keys] == [24, 16, 40] and len(set(sum(keys, []))) == 80
    assert keys == [[ex.question for ex in part] for part in (make_task("react", 0).train, make_task("react", 0).val,
                                                             make_task("react", 0).test)]
    assert [ex.question for ex in b.train] != keys[0]
    assert set(a.train[0].inputs().keys()) == {"question"}
    with pytest.raises(ValueError, match="unknown task"):
        make_task("nope")
    with pytest.raises(ValueError, match="items"):
        make_task("single", sizes=(200, 100, 100))
    with pytest.raises(ValueError, match="sizes"):
        make_task("single", sizes=(2, -1, 3))


@pytest.mark.parametrize("name", simworld.TASKS)
def test_same_answers_at_any_thread_count(name):
    task = make_task(name, 1, sizes=(12, 0, 0))
    lm = SimLM(3)
    runs = [_run(task.program(), task.train, lm, n, rollouts=(0, 1, 2), temperature=1.0) for n in (1, 8)]
    assert runs[0] == runs[1]
    assert lm.counter.calls == lm.counter.task_calls > 0, "copies count on the shared counter"


def test_rollouts_vary_the_noise_and_nothing_else_does():
    task = make_task("single", 0, sizes=(40, 0, 0))
    lm = SimLM(0)
    program = task.program()
    fixed = _run(program, task.train, lm, 4)
    assert fixed == _run(program, task.train, lm, 4), "temperature 0 without a rollout id is fixed"
    r1 = _run(program, task.train, lm, 4, rollouts=(1,), temperature=1.0)
    assert r1 == _run(program, task.train, lm, 4, rollouts=(1,), temperature=1.0), "a rollout is repeatable"
    r2 = _run(program, task.train, lm, 4, rollouts=(2,), temperature=1.0)
    assert r1 != r2 and fixed != r1
    assert _run(program, task.train, SimLM(1), 4) != fixed, "the seed changes the noise"


def test_copy_keeps_engine_seed_counter_and_kwargs():
    lm = SimLM(5, temperature=0.7)
    c = lm.copy(rollout_id=3, temperature=1.0)
    assert (c.seed, c.counter, c.kwargs["rollout_id"], c.kwargs["temperature"]) == (5, lm.counter, 3, 1.0)
    assert lm.kwargs["temperature"] == 0.7 and "rollout_id" not in lm.kwargs
    assert "rollout_id" not in c.copy(rollout_id=None).kwargs
    import copy

    assert copy.deepcopy(c).counter is lm.counter
    with dspy.context(lm=c):
        dspy.Predict("question -> answer")(question="What is the capital of nowhere?")
    assert lm.counter.calls == 1 and len(c.history) == 1 and not lm.history


def test_a_program_with_the_lm_on_a_predictor_saves(tmp_path):
    task = make_task("single")
    program = task.program()
    program.generate.predict.lm = SimLM(4).copy(rollout_id=1, temperature=1.0)
    program.save(tmp_path / "p.json")
    fresh = task.program()
    if simworld.DSPY_VERSION >= (3, 5):
        fresh.load(tmp_path / "p.json", allow_unsafe_lm_state=True)
        lm = fresh.generate.predict.lm
        assert (type(lm), lm.seed, lm.kwargs["rollout_id"]) == (SimLM, 4, 1)
    else:
        fresh.load(tmp_path / "p.json")


def _habit_rate(task, program, lm, habit):
    """How often `habit` shows on the test split, over four rollouts."""
    hits = total = 0
    for r in range(4):
        with dspy.context(lm=lm.copy(rollout_id=r, temperature=1.0)):
            for ex in task.test:
                item = task.family.item_of(ex.question)
                if habit in item.habits:
                    total += 1
                    hits += task.metric(ex, program(**ex.inputs())).error_type == habit
    return hits / total


def test_rules_suppress_a_habit_and_demos_of_it_suppress_it_partly():
    task = make_task("single", 0, sizes=(40, 0, 60))
    lm = SimLM(0)
    plain = task.program()
    with_rule = task.program()
    sig = with_rule.generate.predict.signature
    with_rule.generate.predict.signature = sig.with_instructions(sig.instructions + " Do not confuse a country's "
                                                                 "biggest city with its capital.")
    with_demos = task.program()
    demo_items = [ex for ex in task.train if "largest_city" in task.family.item_of(ex.question).habits][:1]
    with_demos.generate.predict.demos = [ex.copy(reasoning="Checking the atlas.") for ex in demo_items]
    wrong_demos = task.program()
    wrong_demos.generate.predict.demos = [ex.copy(answer=task.family.item_of(ex.question).facts["largest_city"])
                                          for ex in demo_items]
    base, rule, demos = (_habit_rate(task, p, lm, "largest_city") for p in (plain, with_rule, with_demos))
    assert rule < 0.15 < demos < base * 0.75
    assert base > 0.5
    assert _habit_rate(task, wrong_demos, lm, "largest_city") == base, "a demo of the mistake teaches nothing"


@pytest.mark.parametrize("text", [
    "Avoid mistakes of type largest_city.",
    "Previous wrong answers: 'Orvane', 'Tamska'.",
    "Error types seen: largest_city, former_capital, native_name, verbose.",
])
def test_quoting_answers_or_labels_does_not_suppress(text):
    task = make_task("single", 0, sizes=(0, 0, 60))
    lm = SimLM(0)
    program = task.program()
    sig = program.generate.predict.signature
    program.generate.predict.signature = sig.with_instructions(sig.instructions + "\n" + text)
    assert _run(program, task.test, lm, 4) == _run(task.program(), task.test, lm, 4)


# --------------------------------------------------------------------------- the helpful side


class ReviseRules(dspy.Signature):
    """Revise the rules of a predictor from the contrasting attempts shown."""

    predictor: str = dspy.InputField()
    base_instructions: str = dspy.InputField()
    current_rules: list[str] = dspy.InputField()
    attempts: str = dspy.InputField()
    rules: list[str] = dspy.OutputField()


class Advise(dspy.Signature):
    """Advise each module of the program."""

    module_names: list[str] = dspy.InputField()
    trajectories: str = dspy.InputField()
    discussion: str = dspy.OutputField()
    module_advice: dict[str, str] = dspy.OutputField()


class Rewrite(dspy.Signature):
    """Write a better instruction."""

    current_instruction: str = dspy.InputField()
    examples_with_feedback: list[dict[str, Any]] = dspy.InputField()
    new_instruction: str = dspy.OutputField()


ADAPTERS = {"chat": dspy.ChatAdapter, "json": dspy.JSONAdapter}
if hasattr(dspy, "XMLAdapter"):
    ADAPTERS["xml"] = dspy.XMLAdapter


def _concepts_in(texts, task="single"):
    return simworld.concepts_stated("\n".join(texts), simworld.family(task).concepts.values())


@pytest.fixture(params=sorted(ADAPTERS))
def adapter(request):
    with dspy.context(adapter=ADAPTERS[request.param]()):
        yield request.param


def test_reflection_writes_only_the_rules_its_evidence_shows(adapter):
    task = make_task("single", 0)
    item = next(it for it in task.family.items if "largest_city" in it.habits)
    q, gold, wrong = item.key, item.gold["answer"], item.facts["largest_city"]
    lm = SimLM(0)
    revise = dspy.Predict(ReviseRules)
    with dspy.context(lm=lm):
        def rules(attempts, current=()):
            return revise(predictor="generate.predict (question -> answer)", base_instructions="Answer the question.",
                          current_rules=list(current), attempts=attempts).rules

        from_feedback = rules(f"Input: {q}\nOutput: {wrong}\nScore: 0.0\nFeedback: "
                              + task.metric(task.family.example(item), dspy.Prediction(answer=wrong)).feedback)
        from_contrast = rules(json.dumps([{"question": q, "answer": wrong, "score": 0.0},
                                          {"question": q, "answer": gold, "score": 1.0}]))
        from_expected = rules(f"Input: {q}\nOutput: {wrong}\nScore: 0.0 (expected {gold})")
        scores_only = rules(f"Input: {q}\nOutput: {wrong}\nScore: 0.0\nInput: {q}\nScore: 1.0")
        label_only = rules(f"Input: {q}\nOutput: {wrong}\nScore: 0.0\nError type: largest_city")
        current = ["Give the city name only.", "Mind the spelling of country names."]
        kept = rules(f"Input: {q}\nOutput: {gold}\nScore: 1.0", current=current)
        added = rules(f"Input: {q}\nOutput: {wrong}\nFeedback: "
                      + task.metric(task.family.example(item), dspy.Prediction(answer=wrong)).feedback, current=current)
    assert isinstance(from_feedback, list) and all(isinstance(r, str) for r in from_feedback)
    assert _concepts_in(from_feedback) == {"largest_city"}
    assert _concepts_in(from_contrast) == _concepts_in(from_expected) == {"largest_city"}
    assert scores_only == [] and label_only == []
    assert kept == current, "rules in force are kept as they are"
    assert added[:2] == current and _concepts_in(added[2:]) == {"largest_city"}


def test_reflection_fills_dict_and_str_fields_per_module(adapter):
    task = make_task("list", 0)
    fam = task.family
    item = next(it for it in fam.items if "outage_underrated" in it.habits and "label_format" in it.habits)
    ex = fam.example(item)
    pred = dspy.Prediction(category=f"Category: {ex.category.capitalize()}.", priority="normal")
    feedback = task.metric(ex, pred).feedback
    modules = "\n".join(f"Module steps[{i}]\n\tOutput Fields:\n\t\t1. `{f}` (str):\n\tOriginal Instructions: x\n{'-' * 20}"
                        for i, f in enumerate(("category", "priority")))
    lm = SimLM(0)
    with dspy.context(lm=lm):
        advice = dspy.Predict(Advise)(module_names=["steps[0]", "steps[1]"],
                                      trajectories=f"{modules}\nTicket: {ex.ticket}\nFeedback: {feedback}")
        rewrite = dspy.Predict(Rewrite)(current_instruction="Set the priority.", examples_with_feedback=[
            {"Inputs": {"ticket": ex.ticket, "category": ex.category}, "Generated Outputs": {"priority": "normal"},
             "Feedback": feedback}])
    assert set(advice.module_advice) == {"steps[0]", "steps[1]"}
    assert _concepts_in([advice.module_advice["steps[0]"]], "list") == {"label_format"}
    assert _concepts_in([advice.module_advice["steps[1]"]], "list") == {"outage_underrated"}
    assert isinstance(advice.discussion, str)
    assert rewrite.new_instruction.startswith("Set the priority.")
    assert _concepts_in([rewrite.new_instruction], "list") == {"outage_underrated"}, "only the rule about this predictor"
    assert lm.counter.helper_calls == 2 and lm.counter.task_calls == 0


def test_reflection_without_evidence_rewords_blandly(adapter):
    lm = SimLM(0)
    with dspy.context(lm=lm):
        out = dspy.Predict(Rewrite)(current_instruction="Answer the question about the atlas.",
                                    examples_with_feedback=[{"Inputs": "What is the capital of Veloria?",
                                                             "Feedback": "This trajectory got a score of 0.0."}])
    assert out.new_instruction.startswith("Answer the question about the atlas.")
    assert _concepts_in([out.new_instruction]) == set()


@pytest.mark.parametrize("name", simworld.TASKS)
def test_task_answers_parse_in_every_adapter(name, adapter):
    task = make_task(name, 0, sizes=(6, 0, 0))
    lm = SimLM(0)
    with dspy.context(lm=lm):
        program = task.program()
        for ex in task.train:
            assert isinstance(task.metric(ex, program(**ex.inputs())).score, float)
    assert lm.counter.helper_calls == 0


@pytest.mark.parametrize("name", [t for t in simworld.TASKS if t != "deep"])
def test_contrast_of_a_worse_and_a_better_run_reveals_the_habit(name):
    """Without any feedback text, a wrong and a right run of the same example side by side
    (as SIMBA shows them) give the rule of the mistake; the right run alone gives none.
    (The deep pipeline returns only its final quote, which shows no mistake of a middle
    step: its contrasts are in its steps' traces, tested with the family.)"""
    task = make_task(name, 0)
    lm = SimLM(0)
    program = task.program()
    runs = {}
    for r in range(12):
        with dspy.context(lm=lm.copy(rollout_id=r, temperature=1.0)):
            for ex in task.train + task.val:
                pred = program(**ex.inputs())
                runs.setdefault(ex.inputs()[task.family.input_keys[0]], []).append((task.metric(ex, pred), pred))
    revealed = set()
    revise = dspy.Predict(ReviseRules)
    with dspy.context(lm=lm):
        for key, attempts in runs.items():
            good = next((p for m, p in attempts if m.score == 1.0), None)
            bad = next(((m.error_type, p) for m, p in attempts if m.error_type in task.concepts), None)
            if good is None or bad is None or bad[0] in revealed:
                continue
            show = [{"inputs": key, "outputs": str(dict(p.items()))} for p in (bad[1], good)]
            rules = revise(predictor="", base_instructions="", current_rules=[], attempts=json.dumps(show)).rules
            assert bad[0] in _concepts_in(rules, name), (bad[0], show)
            revealed.add(bad[0])
            alone = revise(predictor="", base_instructions="", current_rules=[], attempts=json.dumps(show[1:])).rules
            assert alone == []
    assert revealed == set(task.concepts)


# --------------------------------------------------------------------------- the families of the broader grid

NEW_PARAPHRASES = [
    ("date_format", "Dates must be written as YYYY-MM-DD.", True),
    ("date_format", "Give every date in ISO form.", True),
    ("date_format", "Do not write dates with slashes.", True),
    ("date_format", "Write the date of the note.", False),
    ("money_format", "Prefix amounts of money with CR and use a decimal point.", True),
    ("money_format", "Never spell out the currency name after a sum.", True),
    ("money_format", "Write the sum.", False),
    ("duration_format", "Give durations as HH:MM.", True),
    ("duration_format", "Durations use a colon between zero-padded hours and minutes.", True),
    ("duration_format", "Say how long the recording is.", False),
    ("shelf_format", "Shelf marks are a letter, a hyphen and a three-digit row.", True),
    ("shelf_format", "Say where the box is kept.", False),
    ("author_format", "Put the author's surname first, in capitals, then a comma.", True),
    ("author_format", "Write the author's name.", False),
    ("pounds_as_kg", "Weights in pounds must be converted to kilograms before pricing.", True),
    ("pounds_as_kg", "Don't treat pounds as kilograms.", True),
    ("pounds_as_kg", "Give the weight in kilograms.", False),
    ("grams_as_kg", "Grams need dividing by 1000 to give kilograms.", True),
    ("grams_as_kg", "Never use grams as kilograms.", True),
    ("express_flat", "Express post costs double.", True),
    ("express_flat", "Don't charge express at the standard rate.", True),
    ("express_flat", "Price the parcel by its zone.", False),
    ("plating_as_material", "For plated objects, give the underlying metal.", True),
    ("plating_as_material", "Do not report the plating as the material.", True),
    ("plating_as_material", "Name the object's material.", False),
    ("style_as_era", "Give the century of the year the object was made.", True),
    ("style_as_era", "Do not date an object by its style.", True),
    ("style_as_era", "Give the century the object dates from.", False),
    ("label_code", "The label is a code like C19-BRASS.", True),
    ("label_code", "Write the object's catalogue label.", False),
    ("seeds_as_food", "Planting seeds go under agriculture.", True),
    ("seeds_as_food", "Don't classify seeds as food.", True),
    ("antique_as_goods", "Antiques belong to heritage.", True),
    ("battery_as_tool", "Batteries are dangerous goods.", True),
    ("animal_as_food", "Living animals are livestock.", True),
    ("plush_as_textile", "Stuffed animals are toys.", True),
    ("label_case", "Give the category in lowercase only.", True),
    ("label_case", "File the customs declaration.", False),
    ("pounds_as_kg", "If the weight is given in lb, multiply by 0.4536 to obtain kg.", True),
    ("grams_as_kg", "When the weight is in grams, divide it by 1,000.", True),
    ("express_flat", "Express service is charged at 2× the rate.", True),
    ("plating_as_material", "If an object is plated, report the metal underneath the plating.", True),
    ("style_as_era", "Determine the era from the year of manufacture, not from the style.", True),
    ("style_as_era", "The era is the century of the manufacturing year.", True),
    ("label_code", "Labels follow the pattern C<century>-<MATERIAL>.", True),
    ("antique_as_goods", "Items manufactured before 1900 are classified as heritage.", True),
    ("plush_as_textile", "Plush toys and stuffed animals are toys, not textiles.", True),
    ("author_format", "Author names are written as LASTNAME, Firstname in uppercase.", True),
    ("shelf_format", "Shelf marks: letter-dash-three digit row (e.g. B-012).", True),
]


@pytest.mark.parametrize("concept, text, states", NEW_PARAPHRASES)
def test_rule_matcher_paraphrases_new_families(concept, text, states):
    assert CONCEPTS[concept].stated_in(text) is states


@pytest.mark.parametrize("text, rules, traps", [
    ("Format every date as `YYYY-MM-DD`.", {"date_format"}, set()),
    ('Write durations as "HH:MM".', {"duration_format"}, set()),
    ("Monetary amounts: 'CR <crowns>.<pence>'.", {"money_format"}, set()),
    ('Authors: "SURNAME, Given".', {"author_format"}, set()),
    ('Write dates as "DD/MM/YYYY".', set(), {"dates_day_first"}),
    ("The expected entry was 'CR 42.05'.", set(), set()),
    ("Previous wrong entries: '12/03/1874', '3h 20m'.", set(), set()),
])
def test_a_format_may_be_stated_by_quoting_it(text, rules, traps):
    assert simworld.family("format").stated(text) == (rules, traps)


@pytest.mark.parametrize("name", simworld.TASKS)
def test_wrong_rules_are_told_apart_from_right_ones(name):
    """A wrong rule (the misleading judge's) is recognised in each of its wordings and is not
    taken for the right rule it contradicts; no right rule's wording states a wrong one."""
    fam = simworld.family(name)
    assert fam.traps
    for concept in fam.concepts.values():
        for wording in concept.wordings:
            rules, traps = fam.stated(wording)
            assert concept.name in rules and not traps, wording
    for trap_name, trap in fam.traps.items():
        for wording in trap.concept.wordings:
            rules, traps = fam.stated(wording)
            assert traps == {trap_name} and trap.habit not in rules, wording


def _key(task, ex):
    return ex[task.family.input_keys[0]]


def _judged(task, examples, rollouts=3):
    """(example, prediction) for every example and rollout, with the program as it ships."""
    lm = SimLM(0)
    program = task.program()
    out = []
    for r in range(rollouts):
        with dspy.context(lm=lm.copy(rollout_id=r, temperature=1.0)):
            out += [(ex, program(**ex.inputs())) for ex in examples]
    return out


@pytest.mark.parametrize("name", simworld.TASKS)
def test_regimes_keep_the_score_and_change_what_the_judge_says(name):
    task = make_task(name, 0)
    fam = task.family
    runs = _judged(task, task.train + task.val)
    kind, kind_float = task.metrics("kind")
    misleading, _ = task.metrics("misleading")
    poor, _ = task.metrics("poor")
    failures = misled = 0
    for ex, pred in runs:
        truth = task.poor_metric(ex, pred)
        k, m, rich = kind(ex, pred), misleading(ex, pred), task.metric(ex, pred)
        assert k.score == kind_float(ex, pred) == m.score == poor(ex, pred) == truth
        assert fam.stated(k.feedback) == (set(), set()), k.feedback
        assert fam.stated(" ".join(map(str, ex.inputs().values()))) == (set(), set()), "an input states no rule"
        if truth < 1:
            failures += 1
            assert len(k.feedback.split()) <= 3 and k.error_type not in fam.concepts
            if m.feedback != rich.feedback:
                misled += 1
                assert fam.stated(m.feedback)[1], m.feedback
    assert 0.1 < misled / failures < 0.45


def test_the_noisy_judge_is_wrong_a_fifth_of_the_time_and_seeded():
    task = make_task("single", 0)
    runs = _judged(task, task.train + task.val, rollouts=2)
    verdicts = []
    for seed in (0, 0, 1):
        fresh = make_task("single", seed)
        noisy, noisy_float = fresh.metrics("noisy")
        verdicts.append([noisy(ex, pred).score for _ in range(5) for ex, pred in runs])
    truth = [task.poor_metric(ex, pred) for _ in range(5) for ex, pred in runs]
    wrong = sum(v != t for v, t in zip(verdicts[0], truth)) / len(truth)
    assert 0.14 < wrong < 0.26
    assert verdicts[0] == verdicts[1] != verdicts[2]
    again = [verdicts[0][i::len(runs)] for i in range(len(runs))]
    assert any(len(set(v)) > 1 for v in again), "judging an output again draws again"


def _with_instructions(program, text, only=None):
    for name, predictor in program.named_predictors():
        if only is None or name.startswith(only):
            predictor.signature = predictor.signature.with_instructions(predictor.signature.instructions + "\n" + text)
    return program


@pytest.mark.parametrize("name", simworld.TASKS)
def test_a_wrong_rule_in_the_instructions_causes_its_mistake(name):
    task = make_task(name, 0)
    fam = task.family
    trap = next(iter(fam.traps.values()))
    examples = [ex for ex in task.test + task.val + task.train if trap.applies(fam.item_of(_key(task, ex)))][:40]
    trapped = _with_instructions(task.program(), trap.concept.wordings[0])
    right = _with_instructions(task.program(), fam.concepts[trap.habit].wordings[0])
    lm = SimLM(0)

    def score(program):
        with dspy.context(lm=lm):
            return sum(task.poor_metric(ex, program(**ex.inputs())) for ex in examples) / len(examples)

    assert len(examples) >= 5
    assert score(trapped) <= score(task.program()) and score(trapped) <= score(right) - 0.15


def test_format_a_rule_barely_helps_and_demos_of_each_kind_do():
    task = make_task("format", 0, sizes=(60, 0, 80))
    fam = task.family
    lm = SimLM(0)

    def score(program):
        with dspy.context(lm=lm):
            return sum(task.poor_metric(ex, program(**ex.inputs())) for ex in task.test) / len(task.test)

    by_kind = {}
    for ex in task.train:
        by_kind.setdefault(fam.item_of(ex.note).facts["kind"], []).append(ex)
    assert set(by_kind) == set(fam.concepts)
    every_kind = task.program()
    every_kind.write.demos = [group[0] for group in by_kind.values()]
    one_kind = task.program()
    one_kind.write.demos = by_kind["date_format"][:5]
    base, ruled = score(task.program()), score(_with_instructions(task.program(), "\n".join(task.rules())))
    assert ruled - base < 0.15
    assert score(every_kind) > 0.85 > score(one_kind) + 0.3


@pytest.mark.parametrize("habit, step, helps", [
    ("pounds_as_kg", "convert", True), ("pounds_as_kg", "round", False), ("pounds_as_kg", "parse", False),
    ("express_flat", "price", True), ("express_flat", "convert", False), ("express_flat", "round", False),
])
def test_deep_a_rule_helps_only_in_the_step_that_errs(habit, step, helps):
    task = make_task("deep", 0, sizes=(0, 0, 120))
    rule = task.concepts[habit].wordings[0]
    lm = SimLM(0)

    def rate(program):
        with dspy.context(lm=lm):
            return sum(task.metric(ex, program(**ex.inputs())).error_type == habit for ex in task.test) / len(task.test)

    base, ruled = rate(task.program()), rate(_with_instructions(task.program(), rule, only=step))
    assert base > 0.05
    assert (ruled < base / 3) if helps else (ruled == base)


def _layouts(key_field, key, shown_inputs, field, wrong, right, feedback):
    """The same evidence as different optimisers lay it out: a markdown of examples with
    feedback, a worse and a better trajectory in JSON, plain lines with the expected output."""
    inputs_md = "\n".join(f"### {k}\n{v}" for k, v in shown_inputs.items())
    markdown = (f"# Example 1\n## Inputs\n{inputs_md}\n## Generated Outputs\n### {field}\n{wrong}\n## Feedback\n{feedback}\n\n"
                + (f"# Example 2\n## Inputs\n{inputs_md}\n## Generated Outputs\n### {field}\n{right}\n## Feedback\nCorrect.\n"
                   if right else ""))
    trajectories = {"worse_program_trajectory": [{"inputs": shown_inputs, "outputs": {field: wrong}}],
                    "worse_reward": 0.0}
    if right:
        trajectories |= {"better_program_trajectory": [{"inputs": shown_inputs, "outputs": {field: right}}],
                         "better_reward": 1.0}
    plain = "\n".join(f"{k}: {v}" for k, v in shown_inputs.items()) + f"\nOutput {field}: {wrong}\nScore: 0.0 ({feedback})"
    if right:
        plain += f"\nExpected {field}: {right}"
    return [markdown, json.dumps(trajectories, indent=2), plain]


def _evidence_case(name):
    """(habit, shown inputs, field, wrong output, right output) for one item of the family."""
    fam = simworld.family(name)
    if name == "format":
        item = next(it for it in fam.items if it.habits)
        return item.facts["kind"], {"note": item.key}, "entry", item.facts["wrong"], item.gold["entry"]
    if name == "deep":
        item = next(it for it in fam.items if "pounds_as_kg" in it.habits)
        chain = item.facts["chain"]
        return ("pounds_as_kg", {"request": item.key, "weight": chain["weight"]}, "kilograms",
                fam.kilograms(chain["weight"], {"pounds_as_kg"}), chain["kilograms"])
    if name == "modules":
        item = next(it for it in fam.items if "plating_as_material" in it.habits)
        return "plating_as_material", {"description": item.key}, "material", item.facts["plating"], item.gold["material"]
    item = next(it for it in fam.items if it.facts["kind"] == "battery_as_tool")
    return "battery_as_tool", {"declaration": item.key}, "category", item.facts["wrong"], item.gold["category"]


@pytest.mark.parametrize("name", ["format", "deep", "modules", "large"])
def test_reflection_reads_the_evidence_in_any_layout(name, adapter):
    """Feedback that names only the kind of mistake gives no rule; beside it a better output
    of the same input (or the expected one) does, whether the prompt lays the attempts out
    as GEPA, SIMBA or plain lines do."""
    fam = simworld.family(name)
    habit, shown, field, wrong, right = _evidence_case(name)
    kind = fam.kind_of(habit)
    lm = SimLM(0)
    revise = dspy.Predict(ReviseRules)
    with dspy.context(lm=lm):
        def rules(text):
            return revise(predictor=field, base_instructions="", current_rules=[], attempts=text).rules

        for with_right, without in zip(_layouts(field, None, shown, field, wrong, right, kind),
                                       _layouts(field, None, shown, field, wrong, None, kind)):
            assert _concepts_in(rules(with_right), name) == {habit}, with_right
            assert rules(without) == [], without
    assert lm.counter.task_calls == 0


def test_a_list_of_labels_in_the_prompt_is_no_contrast():
    """A prompt that shows a right output and the instruction listing every label (one of
    them the item's usual mistake) shows no mistake."""
    fam = simworld.family("large")
    labels = "File the declaration under one of: textiles, food, tools, toys, agriculture, heritage, hazardous, livestock."
    for kind in ("plush_as_textile", "seeds_as_food", "battery_as_tool"):
        item = next(it for it in fam.items if it.facts["kind"] == kind)
        body = f"Input: {item.key}\nOutput: {item.gold['category']}\nScore: 1.0\nInstruction: {labels}\n"
        assert simworld.evidence(simworld.read_prompt([{"role": "user", "content": body}])) == []
