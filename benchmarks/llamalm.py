"""A local GGUF model as a DSPy LM, through llama-cpp-python, for ``optimizers.py --lm``.

It counts its calls and tokens the way ``simworld.SimLM`` does (a ``counter`` shared by the LM
and its copies), so the benchmark reports it the same way. Not used in CI: it needs
``pip install llama-cpp-python`` (built from source) and a model file, and runs at seconds a call.
"""

from __future__ import annotations

import threading
from typing import Any

from dspy.clients.base_lm import BaseLM


class Counter:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.calls = 0
        self.prompt_tokens = 0
        self.completion_tokens = 0

    def add(self, prompt_tokens: int, completion_tokens: int) -> None:
        with self._lock:
            self.calls += 1
            self.prompt_tokens += prompt_tokens
            self.completion_tokens += completion_tokens


_MODELS: dict[str, Any] = {}
_MODELS_LOCK = threading.Lock()


def _model(path: str, seed: int) -> Any:
    with _MODELS_LOCK:
        if path not in _MODELS:
            from llama_cpp import Llama

            _MODELS[path] = (Llama(model_path=path, n_ctx=8192, seed=seed, verbose=False), threading.Lock())
        return _MODELS[path]


class LlamaEngine:
    def __init__(self, owner: LlamaCppLM) -> None:
        self.owner = owner

    def complete(self, request: Any) -> Any:
        from dspy.lm15 import Message, Response, TextPart, Usage

        def text(parts: Any) -> str:
            return "".join(p.text for p in parts if isinstance(p, TextPart))

        messages = []
        if request.system is not None:
            messages.append({"role": "system", "content": request.system if isinstance(request.system, str) else text(request.system)})
        messages.extend({"role": m.role, "content": text(m.parts)} for m in request.messages)
        llama, lock = _model(self.owner.path, self.owner.seed)
        temperature = request.config.temperature
        with lock:  # one llama context is not thread-safe
            out = llama.create_chat_completion(messages=messages, max_tokens=self.owner.kwargs.get("max_tokens", 512),
                                               temperature=0.0 if temperature is None else float(temperature),
                                               seed=hash((self.owner.seed, repr(self.owner.kwargs.get("rollout_id")))) & 0x7FFFFFFF)
        reply = out["choices"][0]["message"]["content"] or ""
        usage = out.get("usage") or {}
        prompt_tokens, completion_tokens = int(usage.get("prompt_tokens", 0)), int(usage.get("completion_tokens", 0))
        self.owner.counter.add(prompt_tokens, completion_tokens)
        return Response(id=None, model="llama-cpp", message=Message.assistant([TextPart(reply)]), finish_reason="stop",
                        usage=Usage(input_tokens=prompt_tokens, output_tokens=completion_tokens,
                                    total_tokens=prompt_tokens + completion_tokens))

    def stream(self, request: Any) -> Any:
        from dspy.lm15 import response_to_events

        return response_to_events(self.complete(request))

    def close(self) -> None:
        pass


class AsyncLlamaEngine:
    def __init__(self, sync: LlamaEngine) -> None:
        self.sync = sync

    async def complete(self, request: Any) -> Any:
        return self.sync.complete(request)

    async def stream(self, request: Any) -> Any:
        for event in self.sync.stream(request):
            yield event

    async def aclose(self) -> None:
        pass


class LlamaCppLM(BaseLM):
    def __init__(self, path: str, seed: int = 0, counter: Counter | None = None, **kwargs: Any) -> None:
        engine = LlamaEngine(self)
        super().__init__("llama-cpp", "chat", 0.0, 512, True, engine=engine, async_engine=AsyncLlamaEngine(engine))
        self.path, self.seed = path, seed
        self.counter = counter if counter is not None else Counter()
        self.kwargs.update(kwargs)

    def copy(self, **kwargs: Any) -> LlamaCppLM:
        new = LlamaCppLM(self.path, self.seed, self.counter, **{**self.kwargs, **kwargs})
        new.kwargs = {k: v for k, v in new.kwargs.items() if v is not None}
        return new
