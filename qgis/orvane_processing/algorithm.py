"""One Processing algorithm per program, its parameters made from the
program's --describe.

A run happens in a fresh directory that is the program's only mapset:
inputs are passed as the paths of their layers' sources, maps and files are
written there under their option's key, and only when the program has
succeeded are they moved to the destinations chosen in QGIS. A failed or
canceled run leaves nothing behind.
"""

import html
import os
import shutil
import tempfile

from qgis.core import (
    QgsProcessing,
    QgsProcessingAlgorithm,
    QgsProcessingContext,
    QgsProcessingException,
    QgsProcessingLayerPostProcessorInterface,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterDefinition,
    QgsProcessingParameterEnum,
    QgsProcessingParameterFile,
    QgsProcessingParameterFileDestination,
    QgsProcessingParameterFolderDestination,
    QgsProcessingParameterMultipleLayers,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsProcessingParameterString,
    QgsProcessingUtils,
)

from . import programs, runner

# The folder that receives whatever the program writes into its mapset
# that no destination parameter claims (an ensemble's maps and replicates).
MAPSET = "MAPSET"
FLAG_PREFIX = "flag_"


class _Report(runner.Report):
    def __init__(self, feedback):
        self.feedback = feedback

    def canceled(self):
        return self.feedback.isCanceled()

    def progress(self, percent):
        self.feedback.setProgress(percent)

    def message(self, line):
        if line.startswith("WARNING:"):
            self.feedback.pushWarning(line)
        elif line.startswith("ERROR:"):
            self.feedback.reportError(line)
        else:
            self.feedback.pushInfo(line)

    def output(self, line):
        self.feedback.pushConsoleInfo(line)


class _LoadStyle(QgsProcessingLayerPostProcessorInterface):
    """Applies the style the program wrote beside its map."""

    def __init__(self, qml):
        super().__init__()
        self.qml = qml

    def postProcessLayer(self, layer, context, feedback):  # noqa: N802 (QGIS's name)
        if os.path.isfile(self.qml):
            layer.loadNamedStyle(self.qml)
            layer.triggerRepaint()


# QGIS keeps only a C++ pointer to a post-processor: the Python object must
# outlive the run.
_post_processors = []


def _file_filter(option):
    # Only the file dialog's filter: the program decides what it accepts.
    text = option.get("description", "")
    for word, extension in (("CSV", "csv"), ("PNG", "png")):
        if text.startswith(word) or " {} ".format(word) in text:
            return "{} files (*.{})".format(word, extension)
    return "All files (*)"


def _number(text, integer):
    try:
        return int(text) if integer else float(text)
    except (TypeError, ValueError):
        return None


def _parameter(option):
    key, kind = option["key"], option["type"]
    optional = not option["required"]
    title = option.get("label") or option.get("description") or key
    default = option.get("default")
    single = not option.get("repeated") and option.get("values", 1) == 1
    if kind == "map input":
        if option.get("repeated"):
            return QgsProcessingParameterMultipleLayers(key, title, QgsProcessing.TypeRaster, None, optional)
        return QgsProcessingParameterRasterLayer(key, title, None, optional)
    if kind == "map output":
        if option.get("series"):
            return QgsProcessingParameterFolderDestination(key, title, None, optional, not optional)
        return QgsProcessingParameterRasterDestination(key, title, None, optional, not optional)
    if kind == "file input" and single:
        return QgsProcessingParameterFile(key, title, QgsProcessingParameterFile.File, "", default, optional)
    if kind == "file output" and single:
        return QgsProcessingParameterFileDestination(key, title, _file_filter(option), None, optional,
                                                     not optional)
    if "choices" in option:
        parameter = QgsProcessingParameterEnum(key, title, option["choices"], bool(option.get("repeated")),
                                               None, optional)
        parameter.setUsesStaticStrings(True)
        if default is not None:
            parameter.setDefaultValue(default.split(",") if option.get("repeated") else default)
        return parameter
    if kind in ("integer", "number") and single:
        integer = kind == "integer"
        return QgsProcessingParameterNumber(
            key, title, QgsProcessingParameterNumber.Integer if integer else QgsProcessingParameterNumber.Double,
            _number(default, integer), optional)
    return QgsProcessingParameterString(key, title, default, False, optional)


def _help(option):
    text = option.get("description", "")
    if option.get("label") and text:
        text = option["label"] + ": " + text
    if "allowed" in option:
        text += " (allowed: {})".format(option["allowed"])
    return text


def _advanced_keys(description):
    """Optional options in sections without a required option, unless a
    rule asks for one of a group (a seed or -s)."""
    options = description["options"]
    main_sections = {o.get("section") for o in options if o["required"]}
    wanted = set()
    for rule in description.get("rules", []):
        if rule.get("kind") == "required":
            wanted.update(rule.get("names", []))
    return {o["key"] for o in options
            if not o["required"] and o.get("section") not in main_sections and o["key"] not in wanted
            and o["type"] != "map output"}


def _move(source, target):
    """Moves a file or directory over `target`, never leaving a part of it."""
    partial = os.path.join(os.path.dirname(target) or ".", ".orvane-partial-" + os.path.basename(target))
    try:
        shutil.move(source, partial)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        os.replace(partial, target)
    except BaseException:
        if os.path.isdir(partial):
            shutil.rmtree(partial, ignore_errors=True)
        elif os.path.lexists(partial):
            os.remove(partial)
        raise


class OrvaneAlgorithm(QgsProcessingAlgorithm):
    def __init__(self, name, program, path, description):
        super().__init__()
        self._name = name
        self._program = program
        self._path = path
        self._description = description
        self._help = None

    def createInstance(self):  # noqa: N802 (QGIS's names from here on)
        return OrvaneAlgorithm(self._name, self._program, self._path, self._description)

    def name(self):
        return self._name

    def displayName(self):
        return self._program

    def shortDescription(self):
        return self._description.get("summary") or self._description.get("description", "").split(". ")[0]

    def tags(self):
        return list(self._description.get("keywords", []))

    def shortHelpString(self):
        if self._help is None:
            try:
                text = programs.run_text(self._path, "--help")
            except programs.ProgramProblem as problem:
                text = str(problem)
            self._help = '<pre style="white-space: pre-wrap">{}</pre>'.format(html.escape(text.strip("\n")))
        return self._help

    def initAlgorithm(self, config=None):
        advanced = _advanced_keys(self._description)
        has_destination = False
        for option in self._description["options"]:
            parameter = _parameter(option)
            parameter.setHelp(_help(option))
            if option["key"] in advanced:
                parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
            has_destination = has_destination or option["type"] in ("map output", "file output")
            self.addParameter(parameter)
        for flag in self._description["flags"]:
            parameter = QgsProcessingParameterBoolean(FLAG_PREFIX + flag["key"],
                                                      flag.get("label") or flag.get("description") or flag["key"],
                                                      False, True)
            parameter.setHelp(flag.get("description", ""))
            self.addParameter(parameter)
        mapset = QgsProcessingParameterFolderDestination(
            MAPSET, "Folder of the further maps and files the program writes by name", None, True, True)
        mapset.setHelp("The program's current mapset: what it writes there that no output above names "
                       "is moved here when it ends")
        if has_destination:
            mapset.setFlags(mapset.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
        self.addParameter(mapset)

    def _arguments(self, parameters, context):
        """The command line and what to move where after the run."""
        arguments, moves, flags = [], [], ""
        for option in self._description["options"]:
            key, kind = option["key"], option["type"]
            definition = self.parameterDefinition(key)
            value = None
            if isinstance(definition, QgsProcessingParameterRasterLayer):
                layer = self.parameterAsRasterLayer(parameters, key, context)
                value = layer.source() if layer is not None else None
            elif isinstance(definition, QgsProcessingParameterMultipleLayers):
                layers = self.parameterAsLayerList(parameters, key, context)
                value = ",".join(layer.source() for layer in layers) or None
            elif isinstance(definition, QgsProcessingParameterRasterDestination):
                target = self.parameterAsOutputLayer(parameters, key, context)
                if target:
                    value = key
                    moves.append(("map", key, key, target))
            elif isinstance(definition, QgsProcessingParameterFolderDestination):
                target = self.parameterAsFileOutput(parameters, key, context)
                if target:
                    value = os.path.basename(os.path.normpath(target))
                    moves.append(("series", key, value, target))
            elif isinstance(definition, QgsProcessingParameterFileDestination):
                target = self.parameterAsFileOutput(parameters, key, context)
                if target:
                    value = key + os.path.splitext(target)[1]
                    moves.append(("file", key, value, target))
            elif isinstance(definition, QgsProcessingParameterFile):
                value = self.parameterAsFile(parameters, key, context) or None
            elif isinstance(definition, QgsProcessingParameterEnum):
                if option.get("repeated"):
                    value = ",".join(self.parameterAsEnumStrings(parameters, key, context)) or None
                else:
                    value = self.parameterAsEnumString(parameters, key, context) or None
            elif isinstance(definition, QgsProcessingParameterNumber):
                raw = parameters.get(key, definition.defaultValue())
                if isinstance(raw, str):
                    value = raw.strip() or None
                elif raw is not None:
                    if kind == "integer":
                        value = str(self.parameterAsInt(parameters, key, context))
                    else:
                        value = repr(self.parameterAsDouble(parameters, key, context))
            else:
                value = self.parameterAsString(parameters, key, context) or None
            if value is not None:
                arguments.append("{}={}".format(key, value))
        for flag in self._description["flags"]:
            if self.parameterAsBoolean(parameters, FLAG_PREFIX + flag["key"], context):
                flags += flag["key"]
        if flags:
            arguments.append("-" + flags)
        return arguments, moves

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        arguments, moves = self._arguments(parameters, context)
        mapset = self.parameterAsFileOutput(parameters, MAPSET, context)
        work = tempfile.mkdtemp(prefix="orvane-run-", dir=QgsProcessingUtils.tempFolder())
        try:
            command = [self._path] + arguments + ["--overwrite"]
            feedback.pushCommandInfo(" ".join(command))
            environment = dict(os.environ, VESKAR_MAPSETS=work)
            result = runner.run(command, work, environment, _Report(feedback))
            if result.canceled:
                raise QgsProcessingException(
                    "{} was canceled: it has been stopped and nothing was written".format(self._program))
            if result.status != 0:
                message = "\n".join(result.errors) or "{} ended with exit status {}".format(
                    self._program, result.status)
                raise QgsProcessingException(message)
            return self._deliver(work, moves, mapset, context)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _deliver(self, work, moves, mapset, context):
        """Moves the results to their destinations; returns the outputs."""
        results = {}
        for kind, key, name, target in moves:
            if kind == "file":
                if os.path.lexists(os.path.join(work, name)):
                    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
                    _move(os.path.join(work, name), target)
                    results[key] = target
            elif kind == "map":
                stem = target[:-4] if target.lower().endswith(".tif") else target
                os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
                for entry in sorted(os.listdir(work)):
                    if entry.startswith(name + "."):
                        _move(os.path.join(work, entry), stem + entry[len(name):])
                results[key] = target
                self._style_on_load(context, target, stem + ".qml")
            else:  # a series of numbered maps into a folder
                os.makedirs(target, exist_ok=True)
                for entry in sorted(os.listdir(work)):
                    if entry.startswith(name + "_"):
                        _move(os.path.join(work, entry), os.path.join(target, entry))
                        self._load_with_style(context, os.path.join(target, entry))
                results[key] = target
        left = sorted(os.listdir(work))
        if left and mapset:
            os.makedirs(mapset, exist_ok=True)
            for entry in left:
                _move(os.path.join(work, entry), os.path.join(mapset, entry))
                self._load_with_style(context, os.path.join(mapset, entry))
            results[MAPSET] = mapset
        return results

    def _style_on_load(self, context, target, qml):
        if context.willLoadLayerOnCompletion(target):
            processor = _LoadStyle(qml)
            _post_processors.append(processor)
            context.layerToLoadOnCompletionDetails(target).setPostProcessor(processor)

    def _load_with_style(self, context, path):
        """A map written by name is loaded like a destination's."""
        if not path.lower().endswith(".tif") or not os.path.isfile(path) or context.project() is None:
            return
        name = os.path.splitext(os.path.basename(path))[0]
        details = QgsProcessingContext.LayerDetails(name, context.project(), name)
        processor = _LoadStyle(path[:-4] + ".qml")
        _post_processors.append(processor)
        details.setPostProcessor(processor)
        context.addLayerToLoadOnCompletion(path, details)
