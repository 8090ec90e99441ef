"""SimLM: the language model of the simulated world."""

from __future__ import annotations

import contextvars
import json
import re
import threading
from typing import Any

import dspy
from dspy.utils import DummyLM
from dspy.utils.callback import with_callbacks

from .helpful import helpful_reply
from .prompts import Prompt, format_reply, read_prompt, task_call
from .tasks import all_families

DSPY_VERSION = tuple(int(p) for p in re.findall(r"\d+", dspy.__version__)[:2])


# --------------------------------------------------------------------------- the LM


class Counter:
    """Calls and token estimates, shared by an LM and all its copies."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.calls = 0
        self.prompt_tokens = 0
        self.completion_tokens = 0
        self.task_calls = 0
        self.helper_calls = 0

    def add(self, prompt: str, completion: str, task: bool) -> None:
        with self._lock:
            self.calls += 1
            self.task_calls += task
            self.helper_calls += not task
            self.prompt_tokens += max(1, len(prompt) // 4)
            self.completion_tokens += max(1, len(completion) // 4)

    def snapshot(self) -> dict[str, int]:
        with self._lock:
            return {"calls": self.calls, "task_calls": self.task_calls, "helper_calls": self.helper_calls,
                    "prompt_tokens": self.prompt_tokens, "completion_tokens": self.completion_tokens}

    def __repr__(self) -> str:
        return f"Counter({self.snapshot()})"


_ROLLOUT: contextvars.ContextVar[Any] = contextvars.ContextVar("simworld_rollout", default=None)


class SimEngine:
    """The engine DSPy 3.5 calls with a request; answers through the owning SimLM."""

    def __init__(self, owner: "SimLM") -> None:
        self.owner = owner

    def complete(self, request: Any) -> Any:
        from dspy.lm15 import Message, Response, TextPart, ToolCallPart, ToolResultPart, Usage

        def text(parts: Any) -> str:
            out = []
            for p in parts if not isinstance(parts, str) else [TextPart(parts)]:
                if isinstance(p, TextPart):
                    out.append(p.text)
                elif isinstance(p, ToolCallPart):
                    out.append(f"Tool call {p.name}: {json.dumps(p.input, default=str)}")
                elif isinstance(p, ToolResultPart):
                    body = p.content if isinstance(p.content, str) else text(p.content)
                    out.append(f"Tool result {p.name or ''}: {body}")
            return "\n".join(out)

        messages = []
        if request.system is not None:
            messages.append({"role": "system", "content": request.system if isinstance(request.system, str) else text(request.system)})
        messages.extend({"role": m.role, "content": text(m.parts)} for m in request.messages)
        temperature = request.config.temperature
        rollout = _ROLLOUT.get()
        if rollout is None:
            rollout = self.owner.kwargs.get("rollout_id")
        output = self.owner.respond(messages, rollout, temperature)
        return Response(id=None, model="dummy", message=Message.assistant([TextPart(output)]), finish_reason="stop",
                        usage=Usage(input_tokens=0, output_tokens=0, total_tokens=0))

    def stream(self, request: Any) -> Any:
        from dspy.lm15 import response_to_events

        return response_to_events(self.complete(request))

    def close(self) -> None:
        pass


class AsyncSimEngine:
    def __init__(self, sync: SimEngine) -> None:
        self.sync = sync

    async def complete(self, request: Any) -> Any:
        return self.sync.complete(request)

    async def stream(self, request: Any) -> Any:
        for event in self.sync.stream(request):
            yield event

    async def aclose(self) -> None:
        pass


class SimLM(DummyLM):
    """Offline LM of the simulated world.

    On a task prompt it answers as a fallible model with habits; on any other prompt it
    answers as a helpful model that writes rules from the evidence in the prompt. Its
    answers are a pure function of (messages, rollout id, temperature, seed).
    """

    def __init__(self, seed: int = 0, **kwargs: Any) -> None:
        counter = kwargs.pop("counter", None)
        adapter = kwargs.pop("adapter", None)
        super().__init__([], follow_examples=True, adapter=adapter)
        self.seed = seed
        self.counter: Counter = counter if counter is not None else Counter()
        for key, value in kwargs.items():
            if value is None:
                self.kwargs.pop(key, None)
            else:
                self.kwargs[key] = value
        if DSPY_VERSION >= (3, 5):
            engine = SimEngine(self)
            self._engine_spec = engine
            self._async_engine_spec = AsyncSimEngine(engine)

    # copies share the counter and the seed, and keep the engine
    def copy(self, **kwargs: Any) -> "SimLM":
        new = SimLM(self.seed, counter=self.counter, adapter=self.adapter)
        new.kwargs = dict(self.kwargs)
        new.callbacks = list(getattr(self, "callbacks", []) or [])
        new.cache = self.cache
        new.num_retries = self.num_retries
        for key, value in kwargs.items():
            if key in ("seed", "counter", "adapter", "cache", "num_retries", "model", "callbacks"):
                setattr(new, key, value)
                continue
            if value is None:
                new.kwargs.pop(key, None)
            else:
                new.kwargs[key] = value
        return new

    def __deepcopy__(self, memo: dict[int, Any]) -> "SimLM":
        return self.copy()

    # A program saved with this LM on a predictor records the seed and the settings; the
    # counter starts afresh on loading (DSPy loads custom LM classes only when told to).
    def dump_state(self) -> dict[str, Any]:
        if DSPY_VERSION < (3, 5):
            return dict(super().dump_state())  # DSPy 3.0 reloads any LM state as a dspy.LM
        state = {k: v for k, v in self.kwargs.items() if k not in ("max_tokens",)}
        return {"_dspy_lm_class": f"{type(self).__module__}.{type(self).__qualname__}", "seed": self.seed, **state}

    @classmethod
    def load_state(cls, state: dict[str, Any], **_: Any) -> "SimLM":
        state = {k: v for k, v in state.items() if k != "_dspy_lm_class"}
        return cls(**state)

    def __call__(self, prompt: Any = None, messages: Any = None, **kwargs: Any) -> Any:
        if DSPY_VERSION >= (3, 5):
            if messages is not None:
                kwargs["messages"] = messages
            token = _ROLLOUT.set(kwargs.get("rollout_id", self.kwargs.get("rollout_id")))
            try:
                return super().__call__(prompt, **kwargs)
            finally:
                _ROLLOUT.reset(token)
        return self._answer(prompt=prompt, messages=messages, **kwargs)

    # DSPy 3.0: answered here rather than through DummyLM's, announced to DSPy's callbacks as
    # every dspy.LM call is.
    @with_callbacks
    def _answer(self, prompt: Any = None, messages: Any = None, **kwargs: Any) -> Any:
        merged = {**self.kwargs, **kwargs}
        msgs = messages or [{"role": "user", "content": prompt}]
        n = merged.get("n", 1) or 1
        outputs = []
        for i in range(n):
            rollout = merged.get("rollout_id")
            if n > 1:
                rollout = ("candidate", rollout, i)
            outputs.append(self.respond(msgs, rollout, merged.get("temperature")))
        entry = {"prompt": prompt, "messages": msgs, "kwargs": {k: v for k, v in merged.items() if not k.startswith("api_")},
                 "outputs": outputs, "usage": {}, "cost": 0}
        self.update_history(entry)
        return outputs

    async def acall(self, prompt: Any = None, messages: Any = None, **kwargs: Any) -> Any:
        if DSPY_VERSION >= (3, 5):
            token = _ROLLOUT.set(kwargs.get("rollout_id", self.kwargs.get("rollout_id")))
            try:
                return await super().acall(prompt, **kwargs)
            finally:
                _ROLLOUT.reset(token)
        return self.__call__(prompt=prompt, messages=messages, **kwargs)

    def respond(self, messages: list[dict[str, str]], rollout_id: Any, temperature: float | None) -> str:
        """The reply to a prompt: a pure function of its arguments and the seed."""
        temperature = float(temperature or 0.0)
        noise = None if rollout_id is None and temperature == 0 else (repr(rollout_id), round(temperature, 4))
        prompt = read_prompt(messages)
        task = False
        reply: str | None = None
        for fam in all_families():
            call = task_call(prompt, self.seed, noise, fam)
            values = fam.answer(call) if call is not None else None
            if values is not None:
                task = True
                reply = format_reply(prompt, _task_values(prompt, values))
                break
        if reply is None:
            helpful = helpful_reply(prompt, self.seed, noise)
            reply = helpful if isinstance(helpful, str) else format_reply(prompt, helpful)
        self.counter.add("\n".join(m["content"] for m in messages), reply, task)
        return reply


def _task_values(prompt: Prompt, values: dict[str, Any]) -> dict[str, Any]:
    """Every output field the prompt asks for, in its order: thinking fields get the thought."""
    thought = values.get("__thought__", "Working through the question.")
    out = {}
    for spec in prompt.outputs:
        out[spec.name] = values[spec.name] if spec.name in values else thought
    return out
