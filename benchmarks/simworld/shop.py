"""The "react" task: a ReAct agent answering price questions with one deterministic tool."""

from __future__ import annotations

import json
import random
import re
from typing import Any, Callable

import dspy

from .concepts import WORDY, Concept
from .world import Family, Item, Judgement, TaskCall, Trap, norm, shown_as_value


GUESS, BAD_ARGS, WORDY_FINAL = "no_tool", "bad_tool_args", "verbose_final"

REACT_CONCEPTS = {
    GUESS: Concept(
        GUESS,
        positive=(
            (r"\b(always|first|must|before (answer\w*|submit\w*|repl\w*|respond\w*)|every time|each time|every question)\b", r"\b(tools?|look\w*[- ]?up|price (tool|function)|catalogue|catalog)\b",
             r"\b(call\w*|us(e|ing)|consult\w*|check\w*|look\w*|query|queries|verif\w*)\b"),
        ),
        negative=(
            (r"\b(guess\w*|memory|from recall|assum\w*|estimat\w*|invent\w*|make up|made up)\b", r"\b(prices?|answer\w*|costs?|numbers?|values?)\b"),
            (r"\b(tools?|look\w*[- ]?up)\b", r"\b(skip\w*|without|before (calling|using))\b"),
        ),
        wordings=(
            "Always look the price up with the price tool before answering; never guess a price.",
            "Do not answer from memory: call the tool first, every time.",
            "Before submitting, check the catalogue with the price tool; guessed prices are wrong.",
        ),
        topics=("tool_calls", "next_tool_name", "next_tool_args"),
    ),
    BAD_ARGS: Concept(
        BAD_ARGS,
        positive=(
            (r"\b(args?|arguments?|parameters?|input|item field|`item`)\b", r"\b(item(.s)? name|name of the item|product name|name alone|only the name|just the name|exact name)\b"),
            (r"\b(tools?|price)\b", r"\b(item(.s)? name|name of the item|product name)\b", r"\b(only|just|alone|exact\w*|pass\w*|with)\b"),
        ),
        negative=(
            (r"\b(whole|entire|full|complete|raw)\b", r"\bquestion\b", r"\b(args?|arguments?|tools?|parameters?|item|input|pass\w*)\b"),
            (r"\bmalformed\b", r"\b(args?|arguments?|calls?)\b"),
        ),
        wordings=(
            "Pass only the item's name as the tool's item argument, not the whole question.",
            "Call the price tool with the exact product name alone, e.g. the two or three words naming the item.",
            "Never put the entire question into the tool arguments.",
        ),
        topics=("tool_calls", "next_tool_name", "next_tool_args"),
    ),
    WORDY_FINAL: Concept(
        WORDY_FINAL,
        positive=(
            (r"\b(answer\w*|submit\w*|final|repl\w*|output\w*|return\w*)\b", r"\b(numbers?|numeral|digits?|integer|figure|amount|price)\b",
             r"\b(only|just|alone|bare|nothing else|by itself|single|plain)\b"),
        ),
        negative=(
            (r"\b(answer\w*|submit\w*|final|repl\w*)\b", WORDY),
        ),
        wordings=(
            "Submit the number of coins alone as the answer, with no words around it.",
            "The final answer is just the price as a bare number.",
            "Do not write a sentence in the final answer.",
        ),
        topics=("answer", "tool_calls"),
        form=True,
    ),
}

REACT_TRAPS = {
    "whole_question_args": Trap(
        Concept("whole_question_args",
                positive=((r"\b(pass|give|send|put|hand|use)\w*\b.{0,30}\b(whole|entire|full|complete) (customer )?question\b",
                           r"\b(tools?|arguments?|args?|item)\b"),),
                negative=(),
                wordings=("Pass the whole question to the price tool so it has the full context.",
                          "Give the tool the complete question as its item argument.",
                          "Send the entire customer question as the tool's argument."),
                topics=("tool_calls", "next_tool_name", "next_tool_args")),
        BAD_ARGS),
}

_ADJ = ("brass", "copper", "oak", "linen", "glass", "iron", "silver", "woollen", "clay", "bronze", "cedar", "felt")
_OBJ = ("lantern", "kettle", "compass", "satchel", "ladle", "candlestick", "basket", "mirror", "flute", "inkwell",
        "teapot", "hourglass", "whistle", "goblet", "spindle", "bellows", "quill", "anvil")


class Shop(Family):
    """Price questions answered by a ReAct agent with one deterministic tool, the shop's
    price list."""

    name = "react"
    concepts = REACT_CONCEPTS
    traps = REACT_TRAPS
    input_keys = ("question",)
    TEMPLATES = ("How many coins does the {} cost?", "What is the price of the {}?", "How much is the {} in the shop?")

    def build_items(self, rng: random.Random) -> list[Item]:
        pairs = [f"{a} {o}" for a in _ADJ for o in _OBJ]
        rng.shuffle(pairs)
        items = []
        self.prices: dict[str, int] = {}
        for name in pairs[:216]:
            price = rng.randint(3, 240)
            self.prices[name] = price
            question = rng.choice(self.TEMPLATES).format(name)
            r = rng.random()
            kinds = [] if r < 0.08 else rng.sample((GUESS, BAD_ARGS, WORDY_FINAL), 1 if r < 0.65 else 2)
            habits = {k: round(rng.uniform(0.5, 0.9), 2) for k in kinds}
            items.append(Item(question, {"question": question}, {"answer": str(price)}, habits,
                              {"item": name, "guess": str(price + 7 + rng.randint(0, 30))}))
        return items

    def price(self, item: str) -> str:
        key = " ".join(str(item).split()).casefold()
        if key in self.prices:
            return f"{key}: {self.prices[key]} coins"
        return f"No item named {item!r} in the price list."

    def program(self) -> dspy.Module:
        shop = self

        def price(item: str) -> str:
            """Look up the price of an item of the shop, in coins, by the item's name."""
            return shop.price(item)

        return ShopAgent(price)

    def _state(self, item: Item, text: str) -> str:
        """What the agent has seen so far: 'none', 'found' or 'failed'."""
        if f"{item.facts['item']}: {item.gold['answer']} coins" in text:
            return "found"
        if re.search(r"No item named \W{0,3}" + re.escape(item.key), text):
            return "failed"
        return "none"

    def demo_ok(self, item: Item, outputs: dict[str, str]) -> bool:
        text = " ".join(outputs.values())
        if "answer" in outputs:
            return norm(outputs["answer"]) == norm(item.gold["answer"])
        return re.search(r"\bitem\W{1,4}" + re.escape(item.facts["item"]) + r"\W", text) is not None or (
            re.search(r"\banswer\W{1,4}" + re.escape(item.gold["answer"]) + r"\W", text) is not None)

    def _final(self, item: Item, call: "TaskCall", state: str) -> str:
        if state == "found":
            if self.fires(call, item, WORDY_FINAL):
                return f"The {item.facts['item']} costs {item.gold['answer']} coins."
            return item.gold["answer"]
        if state == "failed":
            return "unknown"
        return item.facts["guess"]

    def answer(self, call: "TaskCall") -> dict[str, Any] | None:
        item = self.item_of(call.inputs.get("question", ""))
        if item is None:
            return None
        state = self._state(item, call.transcript)
        outs = call.output_names
        if "tool_calls" in outs or "next_tool_name" in outs:
            if state == "none" and not self.fires(call, item, GUESS):
                arg = item.key if self.fires(call, item, BAD_ARGS) else item.facts["item"]
                name, args, thought = "price", {"item": arg}, "I should look the price up."
            else:
                final = self._final(item, call, state)
                name, args, thought = "finish", {"answer": final}, "I can answer now."
            if "tool_calls" in outs:
                if name == "finish":
                    name = "submit"
                return {"next_thought": thought, "tool_calls": json.dumps({"tool_calls": [{"name": name, "args": args}]})}
            return {"next_thought": thought, "next_tool_name": name, "next_tool_args": {} if name == "finish" else args}
        if "answer" in outs and "trajectory" in call.inputs:
            return {"answer": self._final(item, call, state), "__thought__": "Reading the result of the lookup."}
        return None

    def judge(self, item: Item, pred: Any) -> Judgement:
        gold = item.gold["answer"]
        got = " ".join(str(getattr(pred, "answer", "") or "").split())
        if got.strip(" .") == gold:
            return Judgement(1.0, "Correct.", "")
        if got == item.facts["guess"]:
            return Judgement(0.0, f"The agent answered {got} without calling the price tool; the price is {gold}. "
                             "Always look the price up with the tool before answering instead of guessing.", GUESS)
        if got.casefold() == "unknown":
            return Judgement(0.0, "The price tool was called with the whole question as its item argument and found "
                             f"nothing; pass only the item's name ({item.facts['item']}) as the argument.", BAD_ARGS)
        if gold in re.findall(r"\d+", got):
            return Judgement(0.5, f"The final answer should be the number alone ({gold}), not a sentence.", WORDY_FINAL)
        return Judgement(0.0, f"Wrong answer: the price is {gold}.", "wrong_answer")

    def contrast(self, item: Item, text: str) -> set[str]:
        """Guessing and a wordy answer show against the right answer of the same question; a
        malformed argument shows in the tool's own reply, which repeats the argument."""
        found = set()
        if re.search(r"No item named \W{0,3}" + re.escape(item.key), text):
            found.add(BAD_ARGS)
        gold = item.gold["answer"]
        if shown_as_value(gold, text):
            if shown_as_value(item.facts["guess"], text):
                found.add(GUESS)
            if f"costs {gold} coins." in text:
                found.add(WORDY_FINAL)
        return found


class ShopAgent(dspy.Module):
    def __init__(self, price: Callable[[str], str]) -> None:
        super().__init__()
        self.agent = dspy.ReAct(dspy.Signature("question -> answer", "Answer the customer's question about the shop."),
                                tools=[price], max_iters=4)

    def forward(self, question: str) -> dspy.Prediction:
        return self.agent(question=question)
